"""Probes of the local machine that tests of several folders share."""
import os
import signal
import socket
import sys
import threading
import time
import traceback


def alive(pid):
    """True while `pid` exists (a zombie counts: it has not been reaped)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def free_port():
    """A port of 127.0.0.1 that nothing listens on (free when asked)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fork_child(fn, *args):
    """Forks this process and runs fn(*args) in the child, which then exits
    with status 0 when it returned true, else 1 (a traceback on an error).
    The fork is made from a thread of its own, so the child runs no event
    loop and starts with that one thread.  Gives the child's pid."""
    forked = []

    def start():
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                status = 0 if fn(*args) else 1
            except BaseException:
                traceback.print_exc()
                sys.stderr.flush()
            finally:
                os._exit(status)
        forked.append(pid)

    thread = threading.Thread(target=start)
    thread.start()
    thread.join()
    return forked[0]


def reap(pid, timeout):
    """The exit status of child `pid` once it ended, or None when it still
    ran after `timeout` seconds (it is killed and reaped then)."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.02)
