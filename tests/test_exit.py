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
import subprocess
import sys
import textwrap
import threading

import pytest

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
        "    def detect(self, image): return []\n"
        "os.makedirs(os.path.join(WORK, 'in'))\n"
        "cv2.imwrite(os.path.join(WORK, 'in', 'a.png'), np.zeros((600, 800, 3), np.uint8))\n"
        "tasks.INPUT_FOLDER = os.path.join(WORK, 'in') + '/'\n"
        "tasks.deploy(Algorithm()); tasks.load_weights('w.pt', 'cpu'); tasks.to_cpu()",
        "tasks.detect('a.png')",
    ),
}

CHILD = """
    import sys, threading, time
    url, work, linger = sys.argv[1], sys.argv[2], float(sys.argv[3])
    sys.path[:0] = sys.argv[4:]
    # The thread's functions have globals of their own: clearing the main
    # module's does not pull anything from under it.
    own = {"URL": url, "WORK": work}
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


def run_child(setup, call, url, work, linger):
    script = "SETUP = %r\nCALL = %r\n" % (setup, call) + textwrap.dedent(CHILD)
    tests = os.path.dirname(os.path.abspath(__file__))
    try:
        out = subprocess.run([sys.executable, "-c", script, url, str(work), str(linger), SUPPORT, tests],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return ("hung", "")
    return (out.returncode, out.stderr)


@pytest.mark.parametrize("case", CASES)
def test_the_interpreter_exits_cleanly_while_a_thread_is_without_the_gil(case, server, tmp_path):
    setup, call = CASES[case]
    for i in range(RUNS):
        (tmp_path / str(i)).mkdir()
    with concurrent.futures.ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        runs = [pool.submit(run_child, setup, call, server.url, tmp_path / str(i), 0.01 * i) for i in range(RUNS)]
        results = [r.result() for r in runs]
    failed = [(i, status, err[-600:]) for i, (status, err) in enumerate(results) if (status, err) != (0, "")]
    assert not failed, f"{len(failed)} of {RUNS} runs failed: {failed[:3]}"
