"""Host environment, host reports, machine specifications and addresses."""
import datetime
import http.server
import os
import platform
import pwd
import shutil
import socket
import ssl
import subprocess
import sys
import textwrap
import threading

import psutil
import pytest

from probes import free_port
from velto.__internal.utils import system


# ---------------------------------------------------------------- fixtures --


@pytest.fixture
def gpus(fake_path, monkeypatch):
    """Chooses the GPUs that the fake query program reports."""
    def choose(kind):
        monkeypatch.setenv("FAKE_GPUS", kind)
    return choose


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        server = self.server
        server.requests.append(self.path)
        if server.hang.is_set():
            server.release.wait(5)
            return
        body = server.body.encode()
        self.send_response(server.status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class EchoServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), EchoHandler)
        self.requests = []
        self.body = "203.0.113.7"
        self.status = 200
        self.hang = threading.Event()
        self.release = threading.Event()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"


@pytest.fixture
def echo(monkeypatch):
    """A public-IP echo service on 127.0.0.1; the cache starts empty."""
    server = EchoServer()
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    monkeypatch.setattr(system, "public_ip", None)
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", server.url)
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_TIMEOUT", 2.0)
    yield server
    server.release.set()
    server.shutdown()
    server.server_close()


def run_python(code, prefix=()):
    """Runs `code` in a new interpreter (optionally under a wrapper command)."""
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


# ------------------------------------------------------- host environment --


class TestEnvironment:
    def test_a_new_process_starts_with_raw_code_and_no_public_ip(self):
        r = run_python("""
            from velto.__internal.utils import system
            print(system.is_using_raw_code(), system.public_ip, system.using_raw_code)
            system.set_using_raw_code(False)
            print(system.is_using_raw_code())
        """)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == ["True", "None", "True", "False"]

    @pytest.mark.parametrize("call", [lambda v: system.set_using_raw_code(v),
                                      lambda v: system.set_using_raw_code(value=v)])
    def test_the_setter_stores_the_value_unchanged(self, monkeypatch, call):
        monkeypatch.setattr(system, "using_raw_code", True)
        call(0)
        assert system.is_using_raw_code() == 0 and system.is_using_raw_code() is not False
        assert system.using_raw_code == 0
        system.using_raw_code = False  # written by a caller, seen by the reader
        assert system.is_using_raw_code() is False

    @pytest.mark.parametrize("function, variable", [
        ("is_inside_google_colab", "COLAB_GPU"),
        ("is_inside_gcloud_vm", "GCLOUD_VM_NAME"),
        ("is_inside_container", "VELTO_ALGORITHM_CONTAINER"),
    ])
    def test_markers_follow_the_environment_at_each_call(self, monkeypatch, function, variable):
        from velto.__internal.utils import system
        marker = getattr(system, function)
        monkeypatch.delenv(variable, raising=False)
        assert marker() is False
        monkeypatch.setenv(variable, "")
        assert marker() is True
        monkeypatch.delenv(variable)
        assert marker() is False

    def test_os_name_and_word_size(self):
        assert system.get_os_name() == platform.system() == "Linux"
        assert system.is_64bits() is (sys.maxsize > 2 ** 32)


# ---------------------------------------------------------- host reports --


OS_KEYS = ["OS", "System Name", "System Release", "System Version", "System Machine"]
CPU_KEYS = ["System Processor", "System CPU Physical Cores", "System CPU Total Cores",
            "System CPU Max Frequency (Mhz)", "System CPU Min Frequency (Mhz)",
            "System CPU Current Frequency (Mhz)", "System Total CPU Usage (%)"]
MEMORY_KEYS = ["System Total Virtual Memory (B)", "System Available Virtual Memory (B)",
               "System Used Virtual Memory (B)", "System Used Virtual Memory (%)",
               "System Total Swap Memory (B)", "System Available Swap Memory (B)",
               "System Used Swap Memory (B)", "System Used Swap Memory (%)"]
BOOT_KEYS = ["System Boot Timestamp", "System Boot Time (UTC)"]


def has_frequency_files():
    base = "/sys/devices/system/cpu"
    return any(n.startswith("policy") for n in os.listdir(base + "/cpufreq")) if os.path.isdir(base + "/cpufreq") \
        else any(os.path.isdir(f"{base}/{n}/cpufreq") for n in os.listdir(base))


class TestReports:
    @pytest.mark.parametrize("name, shown", [("Linux", "Linux"), ("Darwin", "Mac OS X"), ("Windows", "Windows")])
    def test_os_information(self, monkeypatch, name, shown):
        from velto.__internal.utils import system
        monkeypatch.setattr(system, "get_os_name", lambda: name)
        info = system.get_os_information()
        u = os.uname()
        assert list(info) == OS_KEYS
        assert list(info.values()) == [shown, u.nodename, u.release, u.version, u.machine]

    def test_os_information_swallows_any_error(self, monkeypatch):
        from velto.__internal.utils import system
        def broken():
            raise RuntimeError("boom")
        monkeypatch.setattr(system, "get_os_name", broken)
        assert system.get_os_information() == {}

    def test_cpu_information(self):
        info = system.get_cpu_information()
        if not has_frequency_files():
            # A host whose frequencies cannot be read: nothing, not the counts alone.
            assert info == {}
            return
        assert list(info) == CPU_KEYS
        assert info["System CPU Total Cores"] == psutil.cpu_count()
        assert info["System CPU Physical Cores"] == psutil.cpu_count(logical=False)
        assert 0.0 <= info["System Total CPU Usage (%)"] <= 100.0

    def test_memory_information(self):
        info = system.get_memory_information()
        assert list(info) == MEMORY_KEYS
        total, avail, used, pct = (info[k] for k in MEMORY_KEYS[:4])
        assert total == psutil.virtual_memory().total
        assert used == total - avail
        assert pct == round((total - avail) / total * 100, 1)
        stotal, sfree, sused, spct = (info[k] for k in MEMORY_KEYS[4:])
        assert stotal == psutil.swap_memory().total and sused == stotal - sfree
        assert spct == (round(sused / stotal * 100, 1) if stotal else 0.0)

    def test_boot_information(self):
        info = system.get_boot_information()
        assert list(info) == BOOT_KEYS
        ts = info["System Boot Timestamp"]
        assert isinstance(ts, float) and ts == psutil.boot_time()
        expected = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        assert info["System Boot Time (UTC)"] == expected

    def test_user_name(self):
        assert system.get_os_user_name() == pwd.getpwuid(os.getuid()).pw_name

    def test_all_information_merges_the_five_in_order(self, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setattr(system, "get_cpu_information", lambda: {"cpu": 1})
        monkeypatch.setattr(system, "get_gpu_information", lambda: {"gpu": 2})
        info = system.get_all_information()
        assert list(info) == OS_KEYS + ["cpu", "gpu"] + MEMORY_KEYS + BOOT_KEYS

    def test_a_failing_memory_report_empties_all_information(self, monkeypatch):
        from velto.__internal.utils import system
        calls = []
        def failing():
            raise OSError("no meminfo")
        monkeypatch.setattr(system, "get_memory_information", failing)
        monkeypatch.setattr(system, "get_boot_information", lambda: calls.append("boot") or {})
        assert system.get_all_information() == {}
        assert calls == []
        with pytest.raises(OSError, match="no meminfo"):
            system.get_memory_information()

    def test_distribution_of_this_host(self):
        fields = dict(line.rstrip("\n").split("=", 1) for line in open("/etc/os-release") if "=" in line)
        name, version = system.get_linux_distribution_info()
        assert version == fields.get("VERSION_ID", "").strip('"')
        assert name == ("debian" if "debian" in fields["NAME"].lower() else fields["NAME"].strip('"').lower())


@pytest.mark.parametrize("release, expected", [
    ('NAME="Debian GNU/Linux"\nVERSION_ID="12"\n', ("debian", "12")),
    ('NAME="Ubuntu"\nVERSION_ID="22.04"\n', ("ubuntu", "22.04")),
    ('NAME="Ubuntu Debian Mix"\nVERSION_ID="1"\n', ("debian", "1")),
    ('NAME="Fedora Linux"\nVERSION_ID=39\n', ("fedora linux", "39")),
])
def test_distribution_names_are_normalised(tmp_path, release, expected):
    # A private mount namespace shows the interpreter another os-release file.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare")
    fake = tmp_path / "os-release"
    fake.write_text(release)
    code = (f"import subprocess, sys; subprocess.run(['mount', '--bind', {str(fake)!r}, '/etc/os-release'], check=True); "
            "from velto.__internal.utils import system; print(repr(system.get_linux_distribution_info()))")
    r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", code],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 and ("unshare" in r.stderr or "mount" in r.stderr):
        pytest.skip("mount namespaces are not available: " + r.stderr.strip())
    assert r.returncode == 0, r.stderr
    assert eval(r.stdout) == expected


# ------------------------------------------------------------------ GPUs --


GPU_SUFFIXES = ["Name", "Usage (MB)", "Usage (%)", "Free (MB)", "Total (MB)", "Temperature (C)", "UUID"]


class TestGpus:
    def test_a_host_without_the_query_program_cannot_read_its_gpus(self, fake_path, monkeypatch):
        monkeypatch.setenv("PATH", str(fake_path))
        assert system.get_gpu_information() == {}

    def test_a_failing_query_gives_an_empty_mapping(self, gpus):
        gpus("fail")
        assert system.get_gpu_information() == {}

    def test_no_gpu(self, gpus):
        gpus("none")
        assert system.get_gpu_information() == {"System GPU Count": 0}

    def test_two_gpus(self, gpus):
        gpus("two")
        info = system.get_gpu_information()
        assert len(info) == 15
        keys = ["System GPU Count"] + [f"System GPU {i} | {s}" for i in (0, 1) for s in GPU_SUFFIXES]
        assert list(info) == keys
        assert list(info.values()) == [
            2,
            "NVIDIA GeForce RTX 3090", 1024, 45.67, 23552, 24576, 41, "GPU-aaaa-0000",
            "NVIDIA GeForce RTX 3090", 2048, 100.0, 22528, 24576, 55, "GPU-bbbb-1111",
        ]

    def test_a_tiny_load_rounds_half_even_to_two_places(self, gpus):
        gpus("three")
        info = system.get_gpu_information()
        assert info["System GPU 0 | Usage (%)"] == round(0.00005 * 100, 2) == 0.01
        assert info["System GPU 1 | Usage (%)"] == 0.0

    def test_a_failure_part_way_keeps_what_was_read(self, gpus):
        gpus("partial")
        info = system.get_gpu_information()
        keys = ["System GPU Count"] + [f"System GPU 0 | {s}" for s in GPU_SUFFIXES] + \
               [f"System GPU 1 | {s}" for s in GPU_SUFFIXES[:5]]
        assert list(info) == keys
        assert info["System GPU Count"] == 2


# ------------------------------------------------- machine specifications --


class TestMachineSpecifications:
    def test_keys_values_and_gpu_counts(self, gpus, echo):
        from velto.__internal.utils import system
        gpus("three")
        spec = system.get_machine_specifications()
        assert list(spec) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
        assert spec["name"] == socket.gethostname()
        assert spec["os"] == "linux"
        assert spec["private_ip"] == system.get_private_ip()
        assert spec["public_ip"] == "203.0.113.7"
        assert spec["gpus"] == {"Tesla T4": 2, "NVIDIA A100": 1}
        assert list(spec["gpus"]) == ["Tesla T4", "NVIDIA A100"]
        brand = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name"))
        assert spec["cpu"] == brand
        disk = spec["disk"]
        assert list(disk) == ["total", "used", "free"]
        assert disk["total"] == shutil.disk_usage("/").total
        assert disk["used"] + disk["free"] <= disk["total"]

    @pytest.mark.parametrize("kind", ["none", "fail", "partial"])
    def test_gpus_empty_or_counted_up_to_a_failure(self, gpus, echo, kind):
        gpus(kind)
        expected = {"Tesla T4": 2} if kind == "partial" else {}
        assert system.get_machine_specifications()["gpus"] == expected

    @pytest.mark.parametrize("name, key", [("Darwin", "macos"), ("Linux", "linux"), ("Windows", "windows")])
    def test_os_key(self, monkeypatch, gpus, echo, name, key):
        from velto.__internal.utils import system
        gpus("none")
        monkeypatch.setattr(system, "get_os_name", lambda: name)
        assert system.get_machine_specifications()["os"] == key

    def test_an_os_name_error_reaches_the_caller(self, monkeypatch, echo):
        from velto.__internal.utils import system
        def broken():
            raise RuntimeError("no name")
        monkeypatch.setattr(system, "get_os_name", broken)
        with pytest.raises(RuntimeError, match="no name"):
            system.get_machine_specifications()


# ----------------------------------------------------------- addresses --


class TestPublicIp:
    def test_the_answer_is_stripped_and_cached(self, echo):
        from velto.__internal.utils import system
        echo.body = "  198.51.100.4 \r\n"
        assert system.get_public_ip() == "198.51.100.4"
        assert system.public_ip == "198.51.100.4"
        echo.body = "192.0.2.1"
        assert system.get_public_ip() == "198.51.100.4"
        assert len(echo.requests) == 1 and echo.requests[0] == "/"

    def test_an_empty_answer_counts_as_stored(self, echo):
        from velto.__internal.utils import system
        echo.body = "\n"
        assert system.get_public_ip() == ""
        assert system.get_public_ip() == ""
        assert len(echo.requests) == 1

    def test_an_error_status_still_gives_its_body(self, echo):
        from velto.__internal.utils import system
        echo.status, echo.body = 500, " oops "
        assert system.get_public_ip() == "oops"
        assert system.public_ip == "oops"

    def test_a_refused_connection_leaves_the_cache_empty(self, echo, monkeypatch):
        from velto.__internal.utils import system
        monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", f"http://127.0.0.1:{free_port()}/")
        assert system.get_public_ip() is None
        assert system.public_ip is None
        monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", echo.url)
        assert system.get_public_ip() == "203.0.113.7"

    def test_a_hung_service_times_out_as_a_failed_look_up(self, echo, monkeypatch):
        from velto.__internal.utils import system
        echo.hang.set()
        monkeypatch.setattr(system, "PUBLIC_IP_CHECK_TIMEOUT", 0.3)
        assert system.get_public_ip() is None
        assert system.public_ip is None

    def test_an_untrusted_certificate_fails_the_look_up(self, echo, tmp_path, monkeypatch):
        from velto.__internal.utils import system
        trustme = pytest.importorskip("trustme")
        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(context)
        server = EchoServer()
        server.socket = context.wrap_socket(server.socket, server_side=True)
        thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        thread.start()
        try:
            monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", f"https://127.0.0.1:{server.server_address[1]}/")
            assert system.get_public_ip() is None
        finally:
            server.shutdown()
            server.server_close()


def test_private_ip_is_the_routing_address():
    assert system.get_private_ip() == _probe_address()


def _probe_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("10.255.255.255", 1))
            return s.getsockname()[0]
        except OSError:
            return "127.0.0.1"


def test_free_tcp_port_can_be_bound():
    port = system.get_free_tcp_port()
    assert isinstance(port, int) and 0 < port < 65536
    with socket.socket() as s:
        s.bind(("", port))


def test_without_network_the_addresses_fall_back(echo):
    # A new network namespace has no route anywhere and no echo service.
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare")
    r = run_python(f"""
        from velto.__internal.utils import system
        system.PUBLIC_IP_CHECK_URL = {echo.url!r}
        system.PUBLIC_IP_CHECK_TIMEOUT = 2.0
        spec = system.get_machine_specifications()
        print(spec["private_ip"], spec["public_ip"], system.public_ip)
    """, prefix=["unshare", "-n"])
    if r.returncode != 0 and "unshare" in r.stderr:
        pytest.skip("network namespaces are not available: " + r.stderr.strip())
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["127.0.0.1", "None", "None"]
    # Back on the network, the service answers.
    assert system.get_public_ip() == "203.0.113.7"
