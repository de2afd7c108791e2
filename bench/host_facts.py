"""Host facts: velto's system module against the same facts gathered in
Python with psutil (the usual choice), in one run.

Times get_machine_specifications() and get_all_information().  The public-IP
echo service runs on loopback; both sides keep the first answer for the
process, as callers see it.  The cost of a call that asks the service (cache
emptied first) is printed too, for information: there the echo service's own
round trip dominates both sides.
The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round.
Last line: ratio: the median over the rounds of <velto time / psutil time>
of the two cached-state calls.
"""
import datetime
import platform
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

import psutil

import _rounds

from velto.__internal.utils import system

CALLS = 400

# A small, fast echo service in its own process, so that the client side
# dominates the figures: every request gets the same plain-text address.
ECHO_SERVER = r"""
import asyncio, sys
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
          b"Connection: close\r\n\r\n203.0.113.9\n")
class Echo(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.data = transport, b""
    def data_received(self, data):
        self.data += data
        if b"\r\n\r\n" in self.data:
            self.transport.write(ANSWER)
            self.transport.close()
async def main():
    server = await asyncio.get_running_loop().create_server(Echo, "127.0.0.1", int(sys.argv[1]))
    await server.serve_forever()
asyncio.run(main())
"""


# ---------------------------------------------------------- psutil side --

def py_gpus():
    if shutil.which("nvidia-smi") is None:
        return None
    out = subprocess.run(["nvidia-smi", "--query-gpu=index,uuid,name,utilization.gpu,memory.used,"
                          "memory.free,memory.total,temperature.gpu", "--format=csv,noheader,nounits"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return [[f.strip() for f in line.split(",")] for line in out.stdout.splitlines() if line.strip()]


def py_private_ip():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("10.255.255.255", 1))
        return s.getsockname()[0]
    except OSError:
        return "127.0.0.1"
    finally:
        s.close()


_public_ip = None


def py_public_ip(url):
    global _public_ip
    if _public_ip is not None:
        return _public_ip
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            _public_ip = r.read().decode().strip()
    except Exception:
        pass
    return _public_ip


def py_cpu_brand():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    raise RuntimeError("the processor reports no brand string")


def py_machine_specifications(url):
    name = platform.system()
    os_key = "macos" if name == "Darwin" else name.lower()
    gpus = {}
    try:
        for gpu in py_gpus() or []:
            gpus[gpu[2]] = gpus.get(gpu[2], 0) + 1
    except Exception:
        pass
    disk = psutil.disk_usage("/")
    return {"name": socket.gethostname(), "os": os_key, "private_ip": py_private_ip(),
            "public_ip": py_public_ip(url), "cpu": py_cpu_brand(), "gpus": gpus,
            "disk": {"total": disk.total, "used": disk.used, "free": disk.free}}


def py_all_information():
    try:
        u = platform.uname()
        os_info = {"OS": "Mac OS X" if u.system == "Darwin" else u.system, "System Name": u.node,
                   "System Release": u.release, "System Version": u.version, "System Machine": u.machine}
    except Exception:
        os_info = {}
    try:
        freq = psutil.cpu_freq()
        if freq is None or not freq.max:
            raise RuntimeError("the processor frequencies cannot be read")
        cpu = {"System Processor": u.machine, "System CPU Physical Cores": psutil.cpu_count(logical=False),
               "System CPU Total Cores": psutil.cpu_count(logical=True),
               "System CPU Max Frequency (Mhz)": freq.max, "System CPU Min Frequency (Mhz)": freq.min,
               "System CPU Current Frequency (Mhz)": freq.current, "System Total CPU Usage (%)": psutil.cpu_percent()}
    except Exception:
        cpu = {}
    gpu = {}
    try:
        listed = py_gpus()
        if listed is not None:
            gpu["System GPU Count"] = len(listed)
            for g in listed:
                gpu[f"System GPU {g[0]} | Name"] = g[2]
    except Exception:
        pass
    try:
        vm, sw = psutil.virtual_memory(), psutil.swap_memory()
        mem = {"System Total Virtual Memory (B)": vm.total, "System Available Virtual Memory (B)": vm.available,
               "System Used Virtual Memory (B)": vm.used, "System Used Virtual Memory (%)": vm.percent,
               "System Total Swap Memory (B)": sw.total, "System Available Swap Memory (B)": sw.free,
               "System Used Swap Memory (B)": sw.used, "System Used Swap Memory (%)": sw.percent}
        bt = psutil.boot_time()
        boot = {"System Boot Timestamp": bt, "System Boot Time (UTC)": datetime.datetime.fromtimestamp(
            bt, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")}
    except Exception:
        return {}
    return {**os_info, **cpu, **gpu, **mem, **boot}


# ------------------------------------------------------------------ run --

def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def main():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-c", ECHO_SERVER, str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/"
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(url, timeout=1).read()
                break
            except OSError:
                time.sleep(0.05)
        system.PUBLIC_IP_CHECK_URL = url

        def velto_spec_asking():
            system.public_ip = None
            return system.get_machine_specifications()

        def py_spec_asking():
            global _public_ip
            _public_ip = None
            return py_machine_specifications(url)

        a, b = velto_spec_asking(), py_spec_asking()
        a.pop("disk"), b.pop("disk")  # the free space moves between two readings
        assert a == b and a["public_ip"] == "203.0.113.9", (a, b)
        assert list(system.get_all_information()) == list(py_all_information())

        asking, cached = _rounds.Rounds(), _rounds.Rounds()
        for _ in cached:
            asking.run(velto=lambda: per_call(velto_spec_asking, CALLS),
                       other=lambda: per_call(py_spec_asking, CALLS))
            cached.run(velto=lambda: per_call(system.get_machine_specifications, CALLS * 5)
                       + per_call(system.get_all_information, CALLS * 5),
                       other=lambda: per_call(lambda: py_machine_specifications(url), CALLS * 5)
                       + per_call(py_all_information, CALLS * 5))
    finally:
        server.terminate()
        server.wait()

    print("asking the echo service (get_machine_specifications, cache emptied), us a call, for information:")
    asking.report("velto", "psutil", unit=1e6, unit_name="us", digits=1)
    print("get_machine_specifications + get_all_information, cached state, us a pair of calls:")
    cached.report("velto", "psutil", unit=1e6, unit_name="us", digits=1)
    print(f"ratio: {cached.ratio():.3f}")


if __name__ == "__main__":
    main()
