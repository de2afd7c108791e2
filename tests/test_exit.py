"""The interpreter's exit while a daemon thread is inside a call that let the
GIL go: the thread comes back once finalization has begun, and the process
must still end with status 0 and nothing on its standard error (no abort, no
crash, no error line).

Each case runs its call in a loop in a daemon thread of a child interpreter,
lets it run for a moment, then exits; finalization itself lingers a moment
(an object of the main module sleeps as it goes), so the thread comes back
while the interpreter is being torn down, at a different point in each run."""
import concurrent.futures
import http.server
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from probes import BELOW

RUNS = 16
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "velto", "computer_vision", "support")

# name: (set-up, one call), both run with the thread's own globals, which
# hold URL (the local server) and WORK (a folder of the case's own).
CASES = {
    "http request": (
        "from velto.__internal.utils.http import HttpRequest",
        "HttpRequest(URL + 'json').post()",
    ),
    "http request retrying": (
        "from velto.__internal.utils.http import HttpRequest\n"
        "from probes import free_port\n"
        "DEAD = f'http://127.0.0.1:{free_port()}/'",
        "HttpRequest(DEAD, retry=True, retry_interval=0.06).get()",
    ),
    "download": (
        "import asyncio, os\n"
        "from velto.__internal.utils.http import download_file_from_url",
        "asyncio.run(download_file_from_url(URL + 'file', os.path.join(WORK, 'f.bin'), with_progress_bar=False,"
        " resume=False))",
    ),
    # the bar runs Python beneath the download's frames (the terminal's
    # size, console writes)
    "download with its progress bar": (
        "import asyncio, os\n"
        "from velto.__internal.utils.http import download_file_from_url",
        "asyncio.run(download_file_from_url(URL + 'file', os.path.join(WORK, 'f.bin'), resume=False))",
    ),
    "shell command": (
        "from velto.__internal.utils import system",
        "system.run_commands(['sleep 0.02'])",
    ),
    "host facts": (
        "from velto.__internal.utils import system\n"
        "system.PUBLIC_IP_CHECK_URL = URL + 'ip'",
        "system.public_ip = None; system.get_public_ip()",
    ),
    "spinner": (
        "from velto.__internal.utils import log\n"
        "import time",
        "s = log.OSSafeSpinner(text='working', success_text='done', color='green'); s.start(); time.sleep(0.01);"
        " s.stop()",
    ),
    "small ocr model": (
        "import pages\n"
        "from velto.computer_vision import ocr\n"
        "PAGE, _ = pages.render(['Hello velto reader'] * 3)",
        "ocr.Small().read(PAGE)",
    ),
    # a reversed view of a larger page: NumPy copies it beneath the read's
    # frames
    "small ocr model on a view": (
        "import numpy as np, pages\n"
        "from velto.computer_vision import ocr\n"
        "PAGE = np.tile(pages.render(['Hello velto reader'] * 3)[0], (4, 4, 1))",
        "ocr.Small().read(PAGE[:, :, ::-1])",
    ),
    "ocr lines": (
        "import numpy as np\n"
        "from velto.computer_vision.ocr import segment_lines\n"
        "BOXES = np.array([[(x, y), (x + 8, y), (x + 8, y + 12), (x, y + 12)]\n"
        "                  for y in range(0, 4000, 20) for x in range(0, 1000, 10)], np.float64)",
        "segment_lines(BOXES)",
    ),
    "worker task": (
        "import os, cv2, numpy as np\n"
        "from velto.computer_vision.object_detection import tasks\n"
        "class Algorithm:\n"
        "    def set_logger(self, logger): pass\n"
        "    def load_weights(self, weights, device=None): pass\n"
        "    def to_cpu(self): pass\n"
        "    def detect(self, image):\n"
        "        image.mean(); return [sum(range(200))] and []\n"
        "os.makedirs(os.path.join(WORK, 'in'))\n"
        "cv2.imwrite(os.path.join(WORK, 'in', 'a.png'), np.zeros((600, 800, 3), np.uint8))\n"
        "tasks.INPUT_FOLDER = os.path.join(WORK, 'in') + '/'\n"
        "tasks.deploy(Algorithm()); tasks.load_weights('w.pt', 'cpu'); tasks.to_cpu()",
        "tasks.detect('a.png')",
    ),
}

# Our frames under Python that lets the GIL go: the witness in each frame
# tells if it is unwound.  A frame with a C++ handler gets the C++ runtime's
# personality routine, one with cleanups only (after link-time optimization)
# the C runtime's.  These also run under AddressSanitizer with the
# interpreter allocating through malloc (scripts/sanitize.sh), so that an
# object freed under the exiting thread is reported.
WITNESS_CASES = {
    "core frame": (
        "import time, _velto_coretest as ct",
        "ct.call_under_witness(lambda: time.sleep(0.001))",
    ),
    "core frame in a handler": (
        "import time, _velto_coretest as ct",
        "ct.call_under_witness(lambda: time.sleep(0.001), in_handler=True)",
    ),
    "core frame with cleanups only": (
        "import time, _velto_coretest as ct",
        "ct.call_with_cleanups_only(lambda: time.sleep(0.001))",
    ),
    "core coroutine body": (
        "import asyncio, time, _velto_coretest as ct",
        "asyncio.run(ct.await_under_witness(lambda: time.sleep(0.001)))",
    ),
}

# The same with the machine connector on a link to the local platform, which
# sends its START again and again: the daemon thread listens while the
# START installs an algorithm (inference) or installs, fetches a dataset and
# trains (training), running the io module, progress reports, loggers and
# the algorithm's own Python beneath the connector's frames.
MACHINE = (
    "import asyncio, os\n"
    "os.environ['VELTO_HOME'] = os.path.join(WORK, 'home')\n"
    "from velto.__internal.connectors import config\n"
    "config.API_BASE_URL, config.WS_API_BASE_URL = PLATFORM, PLATFORM_WS\n"
    "from velto.__internal.data.user import authentication as user_auth\n"
    "user_auth.save_authorization_token('ana', 'machine-token-1')\n"
    "from velto.__internal.connectors import machines\n"
    "from velto.__internal.utils import system\n"
    "system.set_using_raw_code(True)"
)
LISTEN = ("asyncio.set_event_loop(asyncio.new_event_loop()); c = machines.MachineClient(machines.register('project-1',"
          " {'name': 'm'})); c.ws.reconnection_interval = 0.05; c.connect(); c.listen()")
INFERENCE_START = {"algorithm": {"path_name": "exit-detector", "version_path_name": "v1"}, "weights": "coco",
                   "device": "cpu"}
TRAINING_START = {"experiment_id": 7, "update_interval": 0.05, "download_parallel_files_count": 2,
                  "algorithm": {"path_name": "exit-trainer", "version_path_name": "v1"}, "dataset": "shapes",
                  "experiment": "exit", "weights": "coco",
                  "setup": [{"key": "epochs", "value": 1000}, {"key": "batch_size", "value": 4}],
                  "hyperparameters": [{"key": "learning_rate", "value": 0.5}]}
MACHINE_CASES = {
    "machine listening while a start installs": ("INFERENCE_SESSION", INFERENCE_START),
    "machine listening while a training runs": ("TRAINING_SESSION", TRAINING_START),
}

CHILD = """
    import sys, threading, time
    url, work, linger, platform, platform_ws = sys.argv[1:6]
    linger = float(linger)
    sys.path[:0] = sys.argv[6:]
    # The thread's functions have globals of their own: clearing the main
    # module's does not pull anything from under it.
    own = {"URL": url, "WORK": work, "PLATFORM": platform, "PLATFORM_WS": platform_ws}
    exec(SETUP, own)
    # A call may fail once the exit has begun (the core stops its workers
    # then): only a crash or an abort counts.
    exec("def loop(started):\\n    while True:\\n        started.set()\\n        try:\\n            "
         + CALL + "\\n        except Exception:\\n            pass\\n", own)
    started = threading.Event()
    threading.Thread(target=own["loop"], args=(started,), daemon=True).start()
    assert started.wait(60)
    time.sleep(linger)

    class Linger:
        def __del__(self, sleep=time.sleep, linger=linger):
            sleep(linger)

    lingering = Linger()
"""


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        FILE = bytes(range(256)) * 1024

        def answer(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = {"/json": b"{}", "/ip": b"127.0.0.1", "/file": self.FILE}.get(self.path, b"")
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "application/octet-stream" if self.path == "/file" else "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = answer

        def log_message(self, *args):
            pass

    def __init__(self):
        super().__init__(("127.0.0.1", 0), self.Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}/"


@pytest.fixture(scope="module")
def server():
    s = Server()
    threading.Thread(target=s.serve_forever, daemon=True).start()
    yield s
    s.shutdown()
    s.server_close()


def run_child(setup, call, url, work, linger, platform=None):
    script = "SETUP = %r\nCALL = %r\n" % (setup, call) + textwrap.dedent(CHILD)
    tests = os.path.dirname(os.path.abspath(__file__))
    addresses = (platform.base_url, platform.ws_url) if platform is not None else ("", "")
    try:
        out = subprocess.run([sys.executable, "-c", script, url, str(work), str(linger), *addresses, SUPPORT, tests],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return ("hung", "")
    return (out.returncode, out.stderr)


def run_children(setup, call, url, tmp_path, linger, platform=None):
    """RUNS children, the i-th lingering linger(i) seconds; asserts every
    one exited with status 0 and nothing on its standard error."""
    for i in range(RUNS):
        (tmp_path / str(i)).mkdir()
    with concurrent.futures.ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        runs = [pool.submit(run_child, setup, call, url, tmp_path / str(i), linger(i), platform) for i in range(RUNS)]
        results = [r.result() for r in runs]
    failed = [(i, status, err[-600:]) for i, (status, err) in enumerate(results) if (status, err) != (0, "")]
    assert not failed, f"{len(failed)} of {RUNS} runs failed: {failed[:3]}"


@pytest.mark.parametrize("case", CASES)
def test_the_interpreter_exits_cleanly_while_a_thread_is_without_the_gil(case, server, tmp_path):
    setup, call = CASES[case]
    run_children(setup, call, server.url, tmp_path, lambda i: 0.01 * i)


@pytest.mark.parametrize("case", WITNESS_CASES)
def test_the_interpreter_exit_unwinds_no_frame_of_ours(case, tmp_path):
    setup, call = WITNESS_CASES[case]
    run_children(setup, call, "", tmp_path, lambda i: 0.01 * i)


@pytest.fixture(scope="module")
def platform():
    """The local platform with an algorithm that detects, one that trains
    and a dataset to train on."""
    from emulator import Platform, training_routes
    from emulator.algorithm_routes import add_algorithm

    code = training_routes.zip_bytes({f"code/part{i}.py": b"# the algorithm's code\n" * 50 for i in range(200)})
    weights = {("v1", "coco", "default", "best"): (os.urandom(1 << 20), ["square", "bar"])}
    with Platform() as p:
        add_algorithm(p, "exit-detector", code=code, weights=weights)
        add_algorithm(p, "exit-trainer", code=code, weights=weights)
        training_routes.add_dataset(p, "project-7", "shapes", training_routes.detection_dataset(count=200))
        yield p


@pytest.fixture
def starts(platform):
    """Sends the case's START to every machine on the link, again and again,
    while the test runs."""
    from emulator.machine_routes import machine_side

    done = threading.Event()
    message = {}

    def send():
        while not done.wait(0.05):
            if message:
                try:
                    machine_side(platform).start(message["args"], key="session-7", project_id="project-7",
                                                 namespace=message["namespace"])
                except Exception:
                    pass  # no machine on the link at the moment

    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    yield message
    done.set()
    thread.join(10)


@pytest.mark.parametrize("case", MACHINE_CASES)
def test_the_interpreter_exits_cleanly_while_a_machine_serves_the_platform(case, server, platform, starts, tmp_path):
    from velto.__internal.connectors import constants

    namespace, args = MACHINE_CASES[case]
    starts.update(namespace=getattr(constants, namespace), args=args)
    # the link, the registration and the first START take a moment
    run_children(MACHINE, LISTEN, server.url, tmp_path, lambda i: 0.3 + 0.05 * i, platform)


# ------------------------------------------------------------------------
# Outside the exit a forced unwind is the host's own: a thread that ends
# itself (pthread_exit in a callback, a cancellation it acts on) beneath our
# frames runs their cleanups and ends, as in any program.

@pytest.mark.parametrize("how", ["pthread_exit", "pthread_cancel"])
def test_a_thread_ended_by_force_outside_the_exit_runs_our_cleanups_and_ends(how):
    import _velto_coretest as ct

    cleanups, ended = ct.end_thread_by_force(cancel=how == "pthread_cancel", seconds=10)
    # a frame with cleanups only and a frame with a handler, both unwound
    assert (cleanups, ended) == (2, True)


# ------------------------------------------------------------------------
# Every personality slot of every built module (the word in the unwind
# tables that names a frame's personality routine) must hold the core's
# routine, whichever runtime routine the compiler chose for the frame.

R_X86_64_RELATIVE = 8
RUNTIME_ROUTINES = ("__gxx_personality_v0", "__gcc_personality_v0")


def elf_sections(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    heads = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = heads[shstrndx][4]
    sections = []
    for name, _, _, addr, offset, size, link, *_ in heads:
        sections.append((data[names + name:data.index(b"\0", names + name)].decode(), addr, offset, size, link))
    return sections


def leb128(data, pos, signed=False):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return (value - (1 << shift) if signed and byte & 0x40 else value), pos


def personality_slots(data, addr, offset, size):
    """The address of the personality slot of each CIE of an .eh_frame
    section: the word that holds the routine's address."""
    pos, end, slots = offset, offset + size, []
    while pos < end:
        length, = struct.unpack_from("<I", data, pos)
        if length == 0:
            break
        head = 4
        if length == 0xFFFFFFFF:
            length, = struct.unpack_from("<Q", data, pos + 4)
            head = 12
        body, pos = pos + head, pos + head + length
        if struct.unpack_from("<I", data, body)[0] != 0:
            continue  # an FDE
        p = body + 4
        version = data[p]
        augmentation = data[p + 1:data.index(b"\0", p + 1)].decode()
        p += len(augmentation) + 2
        p = leb128(data, leb128(data, p)[1], signed=True)[1]  # alignment factors
        p = p + 1 if version == 1 else leb128(data, p)[1]  # return address register
        if not augmentation.startswith("z"):
            continue
        p = leb128(data, p)[1]
        for letter in augmentation[1:]:
            if letter == "P":
                encoding = data[p]
                field = addr + (p + 1 - offset)
                size_, code = {0x0: (8, "<Q"), 0x3: (4, "<I"), 0x4: (8, "<Q"), 0xB: (4, "<i"), 0xC: (8, "<q")}[
                    encoding & 0x0F]
                value, = struct.unpack_from(code, data, p + 1)
                assert encoding & 0x70 in (0x00, 0x10), f"personality encoding {encoding:#x}"
                if encoding & 0x70 == 0x10:
                    value = (value + field) & (2**64 - 1)
                slots.append(value if encoding & 0x80 else field)
                p += 1 + size_
            elif letter in "LR":
                p += 1
            elif letter not in "SB":
                break
    return slots


def dynamic_relocations(data, sections):
    """Relocation offset: (type, symbol name, addend)."""
    by_index = {i: s for i, s in enumerate(sections)}
    found = {}
    for name, _, offset, size, link in sections:
        if name != ".rela.dyn":
            continue
        _, _, symtab, symsize, strtab = by_index[link]
        strings = by_index[strtab][2]
        for at in range(offset, offset + size, 24):
            where, info, addend = struct.unpack_from("<QQq", data, at)
            symbol = ""
            if info >> 32:
                name_at = struct.unpack_from("<I", data, symtab + 24 * (info >> 32))[0] + strings
                symbol = data[name_at:data.index(b"\0", name_at)].decode()
            found[where] = (info & 0xFFFFFFFF, symbol, addend)
    return found


def hands_on_to_the_runtime(path, address):
    """Whether the code at `address` is the core's routine: it goes on to a
    runtime routine of the same name through the module's PLT."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={address:#x}",
                          f"--stop-address={address + 96:#x}", path], capture_output=True, text=True, check=True)
    return any(f"<{routine}@plt>" in out.stdout for routine in RUNTIME_ROUTINES)


def module_files():
    import velto

    files = []
    for root in velto.__path__:
        for folder, _, names in os.walk(root):
            files += [os.path.join(folder, n) for n in names if n.endswith(".so")]
    return sorted(files)


def test_every_personality_slot_of_every_module_holds_the_cores_routine():
    files = module_files()
    assert any("/__internal/_core." in f for f in files), files
    wrong = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        sections = elf_sections(data)
        relocations = dynamic_relocations(data, sections)
        slots = [slot for name, addr, offset, size, _ in sections if name == ".eh_frame"
                 for slot in personality_slots(data, addr, offset, size)]
        assert slots, path
        routines = set()
        for slot in slots:
            kind, symbol, addend = relocations.get(slot, (None, "", 0))
            if kind == R_X86_64_RELATIVE:
                routines.add(addend)
            else:
                wrong.append((os.path.basename(path), hex(slot), kind, symbol))
        wrong += [(os.path.basename(path), hex(r), "not the core's routine") for r in routines
                  if not hands_on_to_the_runtime(path, r)]
    assert not wrong, wrong


# ------------------------------------------------- children and temporary files --

# A child interpreter of a session of its own, whose daemon thread is inside
# a call that runs a child process when the interpreter exits.  Afterwards
# no process of that session may be left but zombies that PID 1 has still to
# reap (a killed shell's own child is reparented there).
# name: (set-up, one call); WORK is the case's folder, with `bin` first on PATH.
CHILD_CASES = {
    "shell command": ("from velto.__internal.utils import system", "system.run_commands(['sleep 60'])"),
    "shell command with a child of its own": (
        "from velto.__internal.utils import system", "system.run_commands(['sleep 60; true'])"),
    "executable file": (
        "from velto.__internal.utils import system", "system.run_executable_file(WORK + '/bin/long')"),
    "cloud machine deletion": (
        "import os\n"
        "from velto.__internal.utils import system\n"
        "os.environ.update(GCLOUD_VM_NAME='vm', GCLOUD_VM_ZONE='zone')",
        "system.delete_gcloud_vm()"),
    "image load on the pool": (
        "import asyncio\n"
        "from velto.__internal.utils.docker import image",
        "asyncio.run(image.load(WORK + '/image.tar'))"),
    # loads started between the first of the exit's steps and the pool's
    # stop, which cancels them
    "image load on the pool during the exit": (
        "import asyncio, _velto_coretest as ct\n"
        "from velto.__internal.utils.docker import image\n"
        "ct.linger_at_shutdown(0.5)",
        "asyncio.run(image.load(WORK + '/image.tar'))"),
}

SESSION_CHILD = """
    import os, sys, threading, time
    work = sys.argv[1]
    sys.path[:0] = sys.argv[2:]

    def sleeping():
        # the pids of the `sleep` programs below this process
        out = []
        for pid in below(os.getpid()):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "sleep":
                        out.append(pid)
            except OSError:
                pass
        return out

    def running(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def start_and_wait():
        own = {"WORK": work}
        exec(SETUP, own)
        exec("def loop():\\n    while True:\\n        try:\\n            " + CALL
             + "\\n        except Exception:\\n            pass\\n", own)
        threading.Thread(target=own["loop"], daemon=True).start()
        deadline = time.monotonic() + 30
        while not sleeping():
            assert time.monotonic() < deadline, "no sleep started"
            time.sleep(0.01)
        return sleeping()

    mine = start_and_wait()
    if FORK:
        pid = os.fork()
        if pid == 0:
            # the forked child starts a child of its own and exits through
            # the interpreter's whole exit
            start_and_wait()
            sys.exit(0)
        os.waitpid(pid, 0)
        print("after the forked child's exit:", all(map(running, mine)), flush=True)
"""


def session_processes(sid):
    """(pid, state) of the processes of session `sid`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == sid:
            found.append((int(name), fields[0]))
    return found


def processes_left(sid):
    """The processes of session `sid` other than its leader and zombies,
    once they had up to 2 s to end."""
    deadline = time.monotonic() + 2
    while True:
        left = [p for p, state in session_processes(sid) if state != "Z" and p != sid]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def end_session(sid):
    for pid, _ in session_processes(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def exit_in_session(setup, call, work, fork=False):
    """Runs the case in a child interpreter of a session of its own; gives
    (exit status or "hung", its output, its error output, the processes of
    the session other than zombies that are left a moment after its exit)."""
    bin_ = work / "bin"
    bin_.mkdir()
    for name in ("long", "gcloud", "docker"):
        (bin_ / name).write_text("#!/bin/sh\nsleep 60\n")
        (bin_ / name).chmod(0o755)
    (work / "image.tar").write_bytes(b"")
    env = dict(os.environ, PATH=f"{bin_}{os.pathsep}{os.environ['PATH']}", TMPDIR=str(work))
    script = "SETUP = %r\nCALL = %r\nFORK = %r\n" % (setup, call, fork) + BELOW + textwrap.dedent(SESSION_CHILD)
    tests = os.path.dirname(os.path.abspath(__file__))
    out, err = work / "out", work / "err"
    with open(out, "w") as o, open(err, "w") as e:
        proc = subprocess.Popen([sys.executable, "-c", script, str(work), SUPPORT, tests], stdout=o, stderr=e,
                                env=env, start_new_session=True)
    try:
        status = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        status = "hung"
    try:
        left = processes_left(proc.pid)
    finally:
        end_session(proc.pid)
        if status == "hung":
            proc.wait()
    return status, out.read_text(), err.read_text(), left


@pytest.mark.parametrize("case", CHILD_CASES)
def test_the_children_of_a_thread_inside_a_call_end_with_the_interpreter(case, tmp_path):
    setup, call = CHILD_CASES[case]
    assert exit_in_session(setup, call, tmp_path) == (0, "", "", [])


def test_a_forked_child_ends_only_its_own_children_at_its_exit(tmp_path):
    setup, call = CHILD_CASES["shell command"]
    status, out, err, left = exit_in_session(setup, call, tmp_path, fork=True)
    assert (status, out, err, left) == (0, "after the forked child's exit: True\n", "", [])


def test_an_exit_during_image_downloads_leaves_no_image_folder(server, tmp_path):
    setup = ("import asyncio, tempfile\n"
             "from velto.computer_vision.object_detection.utils.url_image import URLImage\n"
             "tempfile.tempdir = WORK")
    run_children(setup, "asyncio.run(URLImage(URL + 'file').download())", server.url, tmp_path, lambda i: 0.01 * i)
    left = [f"{i}/{n}" for i in range(RUNS) for n in os.listdir(tmp_path / str(i)) if n.startswith("velto-image-")]
    assert left == [], f"{len(left)} image folders left by {RUNS} exits"


# Decodes with both decode helpers (the session image's interpreter and the
# worker tasks' executable), then keeps one busy in a daemon thread and
# exits while it decodes.
DECODING_CHILD = """
import asyncio, os, sys, threading, time
import cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection import tasks
from velto.computer_vision.object_detection.utils import url_image
helpers = [url_image._helper_command(), [os.path.join(os.path.dirname(tasks.__file__), "image_decoder")]]
small = cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes()
large = cv2.imencode(".png", np.random.default_rng(1).integers(0, 256, (3000, 3000, 3), np.uint8),
                     [cv2.IMWRITE_PNG_COMPRESSION, 1])[1].tobytes()

async def decode(data, helper):
    return await _core._decode_image(data, 1 << 27, cv2.IMREAD_COLOR, helper)

for helper in helpers:
    assert asyncio.run(decode(small, helper))[0] == "ok"

def busy():
    while True:
        asyncio.run(decode(large, helpers[0]))

threading.Thread(target=busy, daemon=True).start()
time.sleep(0.3)
print(len(os.listdir(f"/proc/{os.getpid()}/task")) > 1, flush=True)
"""


def test_the_decode_helpers_end_with_the_interpreter(tmp_path):
    """Idle or busy, the helpers are children of the core: the exit ends
    them, and nothing of the session is left."""
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen([sys.executable, "-c", DECODING_CHILD], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), cwd=tests)
    try:
        out, err = proc.communicate(timeout=120)
        left = processes_left(proc.pid)
    finally:
        end_session(proc.pid)
    assert (proc.returncode, out, err, left) == (0, "True\n", "", [])


# A caller of both decode helpers (the session image's interpreter and the
# worker tasks' executable): decodes a small image with each, then runs the
# case's code.
HELPED = """
import asyncio, os, sys, threading, time
import cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection import tasks
from velto.computer_vision.object_detection.utils import url_image
from hostile_images import jpeg_repeated_scans
HELPERS = [url_image._helper_command(), [os.path.join(os.path.dirname(tasks.__file__), "image_decoder")]]

def decode(data, helper):
    async def run():
        return await _core._decode_image(data, 1 << 27, cv2.IMREAD_COLOR, helper)
    return asyncio.run(run())

def decode_with_both():
    for helper in HELPERS:
        assert decode(cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes(), helper)[0] == "ok"

if __name__ == "__main__":
    decode_with_both()
"""

# Its code for each case, run with the run's number in RUN; and the end the
# test makes it meet once it printed "ready": a signal after a pause, or none.
HELPED_ENDS = {
    # a supervisor's kill while both helpers decode a file that takes long
    "killed mid-decode": (
        "slow = jpeg_repeated_scans()\n"
        "for helper in HELPERS:\n"
        "    threading.Thread(target=decode, args=(slow, helper), daemon=True).start()\n"
        "time.sleep(0.5)\n"
        "print('ready', flush=True)\n"
        "time.sleep(60)\n",
        lambda run: (signal.SIGKILL, 0)),
    # killed while its helpers are stopped, as the exit's sweep stopped them
    "killed with its helpers stopped": (
        "for pid in _core._decode_helpers():\n"
        "    os.kill(pid, 19)\n"
        "print('ready', flush=True)\n"
        "time.sleep(60)\n",
        lambda run: (signal.SIGKILL, 0)),
    # a supervisor's SIGTERM or SIGKILL at some moment of a normal exit
    "signalled during its exit": (
        "print('ready', flush=True)\n",
        lambda run: ((signal.SIGTERM, signal.SIGKILL)[run % 2], 0.002 * (run // 2))),
    # timeout(1) sending its TERM at 2 s (to the caller alone, as from a
    # script) as the caller exits on its own
    "timed out as it exits": (
        "stat = open('/proc/self/stat').read().rsplit(')', 1)[1].split()\n"
        "started = int(stat[19]) / os.sysconf('SC_CLK_TCK')\n"
        "time.sleep(max(0, 1.98 + 0.002 * RUN - (time.clock_gettime(time.CLOCK_BOOTTIME) - started)))\n",
        None),
}


def helped_run(case, run, tmp_path):
    """One run of the case in a session of its own: the processes of the
    session left 2 s after the caller has gone."""
    code, end = HELPED_ENDS[case]
    script = tmp_path / f"caller{run}.py"
    script.write_text(f"RUN = {run}\n" + HELPED + textwrap.indent(code, "    "))
    argv = [sys.executable, str(script)]
    if end is None:
        argv = ["timeout", "--foreground", "2", *argv]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env, cwd=tests,
                            start_new_session=True)
    try:
        if end is not None:
            assert proc.stdout.readline() == "ready\n"
            sig, pause = end(run)
            time.sleep(pause)
            proc.send_signal(sig)
        proc.wait(timeout=60)
        return processes_left(proc.pid)
    finally:
        end_session(proc.pid)


# A spawn pool of four whose workers decode with both helpers, left through
# `with` (Pool.terminate() while the workers exit).
SPAWN_POOL = HELPED.replace('if __name__ == "__main__":\n    decode_with_both()', """
def work(_):
    decode_with_both()
    return os.getpid()

if __name__ == "__main__":
    import multiprocessing
    with multiprocessing.get_context("spawn").Pool(4) as pool:
        assert len(set(pool.map(work, range(8)))) >= 1
""")


def spawn_pool_run(run, tmp_path):
    script = tmp_path / f"pool{run}.py"
    script.write_text(SPAWN_POOL)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=tests, start_new_session=True)
    try:
        proc.wait(timeout=120)
        return processes_left(proc.pid)
    finally:
        end_session(proc.pid)


@pytest.mark.parametrize("case", [*HELPED_ENDS, "spawn pool left through with"])
def test_the_decode_helpers_end_with_their_caller_whatever_the_moment(case, tmp_path):
    """20 runs of each: no helper is left 2 s after the caller has gone (a
    helper the exit's sweep had stopped stayed stopped for good)."""
    runs = 20
    with concurrent.futures.ThreadPoolExecutor(4 if case.startswith("spawn") else 8) as pool:
        if case.startswith("spawn"):
            lefts = list(pool.map(lambda run: spawn_pool_run(run, tmp_path), range(runs)))
        else:
            lefts = list(pool.map(lambda run: helped_run(case, run, tmp_path), range(runs)))
    left = [run for run, processes in enumerate(lefts) if processes]
    print(f"{case}: processes left in {len(left)} of {runs} runs: {[lefts[r] for r in left][:3]}")
    assert not left
