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


def read_http_request(conn, data=b""):
    """Reads one HTTP/1.1 request from `conn`, after the bytes `data` already
    read: (head, body, what came after it), or None when the peer closed
    first."""
    data = bytearray(data)  # grows in place: a head of many megabytes stays cheap
    end = data.find(b"\r\n\r\n")
    while end < 0:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return None
        data += chunk
        end = data.find(b"\r\n\r\n", max(0, len(data) - len(chunk) - 3))
    head, data = bytes(data[:end]), data[end + 4:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(data) < length:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return None
        data += chunk
    return head, bytes(data[:length]), bytes(data[length:])


def close_listener(listener, accepting):
    """Closes a listening socket and joins the thread accepting on it."""
    # Woken first: a listener closed under a thread blocked in accept()
    # leaves that thread waiting for good, and a later socket that gets the
    # same descriptor number may be accepted on by it.
    try:
        listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    listener.close()
    accepting.join(5)


# Answers no HTTP/1.x client can read, by name: a header block far past any
# client's limit, an answer without a status line (HTTP/0.9), and a status
# line with the code 000.
MALFORMED_ANSWERS = {
    "huge-header": b"HTTP/1.1 200 OK\r\nX-Pad: " + b"a" * (10 << 20) + b"\r\nContent-Length: 2\r\n\r\n{}",
    "http-0.9": b'{"ok": true}',
    "status-000": b"HTTP/1.1 000 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
}


def http_answer(body, content_type="application/json"):
    """A whole HTTP/1.1 answer (200) that closes its connection."""
    return (b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type.encode() + b"\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


class ScriptedPeer:
    """An HTTP peer on a raw socket of 127.0.0.1: each connection reads one
    request (head and body) and gets the next of `answers`, bytes sent as
    they are (the last one again once the list is used up), then the
    connection closes.  `requests` counts the requests read."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.base_url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    self.serve(conn)
                except OSError:
                    pass  # the client gave up on the answer

    def serve(self, conn):
        if read_http_request(conn) is None:
            return
        index = min(self.requests, len(self.answers) - 1)
        self.requests += 1
        conn.sendall(self.answers[index])

    def close(self):
        close_listener(self.listener, self.thread)


def trusted_tls(monkeypatch, tmp_path):
    """A server context for 127.0.0.1 whose CA this process's TLS clients
    trust (through SSL_CERT_FILE)."""
    import ssl

    import trustme
    ca = trustme.CA()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(ctx)
    ca.cert_pem.write_to_path(str(tmp_path / "ca.pem"))
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "ca.pem"))
    return ctx


# For scripts run in a process of their own (needs os): below(pid), the
# pids of the processes below `pid`, its children's children too.
BELOW = r"""
def below(pid):
    # A thread or process that ends meanwhile has no children left to find.
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = f.read().split()
        except OSError:
            continue
        for child in map(int, children):
            found += [child] + below(child)
    return found
"""
