"""JSON requests with retry, against the local platform emulator."""
import json
import os
import socket
import signal
import ssl
import subprocess
import sys
import threading
import time

import pytest

from emulator import Platform
from emulator.http_routes import add_file
from probes import MALFORMED_ANSWERS, ScriptedPeer, close_listener, free_port, http_answer, read_http_request
from velto.__internal.utils import http

MESSAGE = "connection error. Please check your internet connection and try again"


def last_request(platform):
    return platform.requests[-1]


@pytest.fixture
def logged_out():
    from velto.__internal.data.user import authentication as user_auth
    user_auth.remove_authorization_token()
    yield user_auth
    user_auth.remove_authorization_token()


class TestConstructor:
    @pytest.mark.parametrize("given, expected", [
        ({}, [("Content-Type", "application/json")]),
        ({"X-A": "1", "X-B": "2"}, [("Content-Type", "application/json"), ("X-A", "1"), ("X-B", "2")]),
        ({"X-A": "1", "Content-Type": "text/plain"}, [("Content-Type", "text/plain"), ("X-A", "1")]),
        ({"content-type": "text/plain"}, [("Content-Type", "application/json"), ("content-type", "text/plain")]),
    ])
    def test_header_merge(self, given, expected):
        request = http.HttpRequest("http://127.0.0.1:9/", given)
        assert list(request.headers.items()) == expected

    def test_attributes_in_order_and_nothing_shared(self):
        a = http.HttpRequest("http://127.0.0.1:9/a")
        b = http.HttpRequest("http://127.0.0.1:9/b", retry=True, retry_interval=2.5, query_fields={"q": 1})
        assert list(vars(a)) == ["url", "headers", "retry", "retry_interval", "query_fields", "data", "pool_manager"]
        assert (a.url, a.retry, a.retry_interval, a.query_fields, a.data) == ("http://127.0.0.1:9/a", False, 5, {}, b"{}")
        assert (b.retry, b.retry_interval, b.query_fields) == (True, 2.5, {"q": 1})
        assert a.pool_manager is not b.pool_manager and a.headers is not b.headers
        a.headers["X"] = "1"
        assert "X" not in http.HttpRequest("http://127.0.0.1:9/c").headers

    @pytest.mark.parametrize("data", [
        {"b": 1, "a": [1, 2.5, None, True, False]},
        "caf\u00e9 \U0001F600 \u2603",
        [float("nan"), float("inf"), float("-inf")],
        None,
        {"nested": {"z": "\n\t\"", "y": []}},
    ])
    def test_body_is_the_json_text(self, data):
        request = http.HttpRequest("http://127.0.0.1:9/", data=data)
        assert request.data == json.dumps(data).encode("utf-8")
        assert request.data.isascii()

    @pytest.mark.parametrize("kwargs, error", [
        ({"headers": None}, TypeError),
        ({"headers": ["a"]}, TypeError),
        ({"data": b"raw"}, TypeError),
        ({"data": {1j: 2}}, TypeError),
    ])
    def test_bad_arguments_fail_the_constructor(self, kwargs, error):
        with pytest.raises(error):
            http.HttpRequest("http://127.0.0.1:9/", **kwargs)


class TestAuthentication:
    def test_not_logged_in(self, logged_out):
        with pytest.raises(AssertionError, match="^you are not logged in$"):
            http.HttpRequest("http://127.0.0.1:9/", with_auth=True)

    @pytest.mark.parametrize("given, expected", [
        ({}, [("Content-Type", "application/json"), ("Authorization", "Token tok-1")]),
        ({"Authorization": "mine", "X-A": "1"},
         [("Content-Type", "application/json"), ("Authorization", "Token tok-1"), ("X-A", "1")]),
    ])
    def test_token_header(self, logged_out, platform, given, expected):
        logged_out.save_authorization_token("someone", "tok-1")
        request = http.HttpRequest(platform.base_url + "/api/status", given, with_auth=True, retry=True)
        assert list(request.headers.items()) == expected
        assert request.post() == (200, {"ok": True})
        received = dict(last_request(platform)["headers"])
        assert received["Authorization"] == "Token tok-1"

    def test_check_skipped_under_optimisation(self):
        """Under python -O the account store is not even asked."""
        code = ("from velto.__internal.utils import http\n"
                "class Accounts:\n"
                "    def at_least_one_exists():\n"
                "        raise SystemExit('asked')\n"
                "class Tokens:\n"
                "    def get_authorization_token():\n"
                "        return 't'\n"
                "http.accounts_persistance, http.user_auth = Accounts, Tokens\n"
                "print(http.HttpRequest('http://127.0.0.1:9/', with_auth=True).headers['Authorization'])\n")
        out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert (out.returncode, out.stdout) == (0, "Token t\n"), out.stderr

    def test_role_bindings_are_read_at_each_call(self, monkeypatch):
        class Accounts:
            @staticmethod
            def at_least_one_exists():
                return True

        class Tokens:
            @staticmethod
            def get_authorization_token():
                return 1234

        monkeypatch.setattr(http, "accounts_persistance", Accounts)
        monkeypatch.setattr(http, "user_auth", Tokens)
        request = http.HttpRequest("http://127.0.0.1:9/", with_auth=True)
        assert request.headers["Authorization"] == "Token 1234"


class TestExchange:
    @pytest.mark.parametrize("method", ["get", "post"])
    def test_sends_headers_and_body(self, platform, method):
        request = http.HttpRequest(platform.base_url + "/api/items/?a=1", {"X-Trace": "t"},
                                   data={"name": "\u00e9t\u00e9"} if method == "post" else {})
        assert getattr(request, method)() == (200, {"ok": True})
        got = last_request(platform)
        assert got["method"] == method.upper()
        assert got["path"] == "/api/items/" and got["query"] == [("a", "1")]
        headers = dict(got["headers"])
        assert headers["Content-Type"] == "application/json" and headers["X-Trace"] == "t"
        assert got["body"] == request.data
        assert got["body"] == (b'{"name": "\\u00e9t\\u00e9"}' if method == "post" else b"{}")

    @pytest.mark.parametrize("status, body, expected", [
        (200, b"[1, 2]", [1, 2]),
        (200, b"null", None),
        (201, b'"text"', "text"),
        (200, b"3.5", 3.5),
        (200, b"", {}),
        (200, b"plain words", {}),
        (200, b"\xff\xfe{}", {}),
        (200, b"\xef\xbb\xbf{}", {}),
        (404, b'{"detail": "missing"}', {"detail": "missing"}),
        (500, b"oops", {}),
    ])
    def test_answers(self, platform, status, body, expected):
        platform.state["answers"]["/api/x"] = (status, body)
        request = http.HttpRequest(platform.base_url + "/api/x", retry=True, retry_interval=0.01)
        result = request.get()
        assert result == (status, expected) and type(result[1]) is type(expected)
        assert len(platform.requests) == 1  # an error status is not retried

    def test_same_object_sends_again(self, platform):
        request = http.HttpRequest(platform.base_url + "/api/x", data=[1])
        assert request.post() == request.post() == (200, {"ok": True})
        assert [r["body"] for r in platform.requests] == [b"[1]", b"[1]"]

    def test_header_values_as_sent(self, platform):
        request = http.HttpRequest(platform.base_url + "/api/x", {"X-Empty": "", "X-Num": 7})
        request.get()
        headers = dict(last_request(platform)["headers"])
        assert headers["X-Empty"] == "" and headers["X-Num"] == "7"

    @pytest.mark.parametrize("headers", [
        {"X-A": "v\r\nX-Injected: 1"}, {"X-A": "v\nX-Injected: 1"}, {"X-A\r\nX-Injected": "1"}, {"X:A": "1"},
        {"": "1"}, {"X-A": "v\0w"},
    ])
    def test_a_header_that_would_break_the_request_is_refused(self, platform, headers):
        request = http.HttpRequest(platform.base_url + "/api/x", headers)
        with pytest.raises(ValueError, match="^Invalid header"):
            request.get()
        assert platform.requests == []

    def test_private_operations(self, platform):
        request = http.HttpRequest(platform.base_url + "/api/x")
        status, data = request._HttpRequest__send("DELETE")
        assert (status, data) == (200, {"ok": True}) and last_request(platform)["method"] == "DELETE"

    def test_private_operations_are_looked_up_on_the_object(self, platform, monkeypatch):
        """get and post go through __send, __send through __parse_response,
        by their mangled names."""
        calls = []
        send = http.HttpRequest._HttpRequest__send
        parse = http.HttpRequest._HttpRequest__parse_response

        def traced_send(self, http_method):
            calls.append(("send", http_method))
            return send(self, http_method)

        def traced_parse(self, response):
            calls.append(("parse",))
            status, data = parse(self, response)
            return status, {"seen": data}

        monkeypatch.setattr(http.HttpRequest, "_HttpRequest__send", traced_send)
        monkeypatch.setattr(http.HttpRequest, "_HttpRequest__parse_response", traced_parse)
        request = http.HttpRequest(platform.base_url + "/api/x", retry=True)
        assert request.get() == (200, {"seen": {"ok": True}})
        assert request.post() == (200, {"seen": {"ok": True}})
        assert calls == [("send", "GET"), ("parse",), ("send", "POST"), ("parse",)]

    @pytest.mark.parametrize("name", ["with_auth", "retry"])
    def test_a_flag_whose_truth_fails(self, name):
        class Flag:
            def __bool__(self):
                raise ZeroDivisionError

        with pytest.raises(ZeroDivisionError):
            http.HttpRequest("http://127.0.0.1:9/", **{name: Flag()}).get()


class TestFailures:
    def test_refused_without_retry(self):
        request = http.HttpRequest(f"http://127.0.0.1:{free_port()}/api/x")
        with pytest.raises(http.HttpConnectionException) as info:
            request.get()
        assert str(info.value) == MESSAGE and type(info.value).__mro__[1] is Exception

    @pytest.mark.parametrize("after_an_exchange", [False, True])
    @pytest.mark.parametrize("url, error", [("htp://127.0.0.1/x", ValueError), ("http://[::1/x", ValueError)])
    def test_a_bad_address_is_not_a_connection_error(self, platform, url, error, after_an_exchange):
        """Also once the object's client has talked to a server."""
        request = http.HttpRequest(platform.base_url + "/api/x")
        if after_an_exchange:
            assert request.get() == (200, {"ok": True})
        request.url = url
        with pytest.raises(error):
            request.get()

    def test_retry_until_through(self, monkeypatch):
        """Refused twice, then the server is up; the interval is read at
        every attempt and the line shows its text."""
        port = free_port()
        lines = []
        servers = []
        request = http.HttpRequest(f"http://127.0.0.1:{port}/api/x", data={"k": 1}, retry=True, retry_interval=0.05)

        class Log:
            @staticmethod
            def error(text):
                lines.append(text)
                if len(lines) == 1:
                    request.retry_interval = 0.02
                if len(lines) == 2:
                    servers.append(Platform(port=port).start())

        monkeypatch.setattr(http, "log", Log)
        try:
            assert request.post() == (200, {"ok": True})
            assert servers[0].requests[0]["body"] == b'{"k": 1}'
        finally:
            for s in servers:
                s.stop()
        assert lines == ["connection error. Retrying in 0.05 seconds...",
                         "connection error. Retrying in 0.02 seconds..."]

    @pytest.mark.parametrize("interval, error", [(-1, ValueError), ("5", TypeError)])
    def test_a_pause_that_cannot_be_slept_ends_the_retry(self, monkeypatch, interval, error):
        lines = []
        monkeypatch.setattr(http, "log", type("Log", (), {"error": staticmethod(lines.append)}))
        request = http.HttpRequest(f"http://127.0.0.1:{free_port()}/api/x", retry=True, retry_interval=interval)
        with pytest.raises(error):
            request.get()
        assert lines == [f"connection error. Retrying in {interval} seconds..."]

    def test_retry_line_goes_through_the_console(self, capsys):
        """The real console line, with the default interval's text (the
        pause is cut short by Ctrl-C)."""
        request = http.HttpRequest(f"http://127.0.0.1:{free_port()}/api/x", retry=True)
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                request.get()
        finally:
            timer.cancel()
        assert "connection error. Retrying in 5 seconds..." in capsys.readouterr().out

    def test_ctrl_c_during_a_retried_post_is_a_failed_attempt(self, platform, monkeypatch):
        """A Ctrl-C while the post waits for its answer: the retry line, the
        pause, and the same post again (the server receives it twice)."""
        platform.state["stalls"] = {"/api/x": 3}
        lines = []
        monkeypatch.setattr(http, "log", type("Log", (), {"error": staticmethod(lines.append)}))

        def interrupt_once_received():
            while not platform.requests:
                time.sleep(0.01)
            platform.state["stalls"] = {}  # the next post is answered
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt_once_received, daemon=True).start()
        request = http.HttpRequest(platform.base_url + "/api/x", data={"k": 1}, retry=True, retry_interval=0.1)
        assert request.post() == (200, {"ok": True})
        assert lines == ["connection error. Retrying in 0.1 seconds..."]
        assert [(r["method"], r["body"]) for r in platform.requests] == [("POST", b'{"k": 1}')] * 2

    def test_ctrl_c_interrupts_a_waiting_request(self, platform):
        url = add_file(platform, "stalled", b"x" * 100, stall_at=10)
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                http.HttpRequest(url).get()
        finally:
            timer.cancel()

    def test_certificates_are_checked(self):
        trustme = pytest.importorskip("trustme")
        ca = trustme.CA()
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1").configure_cert(context)
        with Platform(tls=True, ssl_context=context) as server:
            with pytest.raises(http.HttpConnectionException):
                http.HttpRequest(server.base_url + "/api/x").get()
            assert server.requests == []


class TestBadPeersAndThreads:
    def test_an_answer_that_stops_half_way_is_a_connection_error(self, platform, monkeypatch):
        assert http.STALL_TIMEOUT == 30  # seconds; shortened here
        monkeypatch.setattr(http, "STALL_TIMEOUT", 1)
        platform.state["answers"]["/api/slow"] = (200, b'{"a": "' + b"x" * 1000 + b'"}')
        platform.state["stalls"]["/api/slow"] = 100
        started = time.monotonic()
        with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
            http.HttpRequest(platform.base_url + "/api/slow").get()
        assert time.monotonic() - started < 10

    def test_a_slow_answer_within_each_wait_goes_through(self, platform, monkeypatch):
        # Each byte comes well within the bound, the whole answer does not.
        monkeypatch.setattr(http, "STALL_TIMEOUT", 1)
        url = add_file(platform, "slow.json", b'{"ok": 1}', chunk_size=1, chunk_delay=0.15)
        assert http.HttpRequest(url).get() == (200, {"ok": 1})

    def test_one_request_object_used_by_many_threads(self, platform):
        request = http.HttpRequest(platform.base_url + "/api/shared", data={"n": 1})
        results, errors = [], []

        def use():
            try:
                for _ in range(20):
                    results.append(request.post())
            except BaseException as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=use) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == [] and results == [(200, {"ok": True})] * 160

    def test_a_forked_child_uses_an_object_that_a_parent_thread_was_using(self, platform, monkeypatch):
        """A thread of the parent is inside a request (the answer stalls) when
        the parent forks: in the child, which has only the forking thread, the
        same object still serves a request."""
        monkeypatch.setattr(http, "STALL_TIMEOUT", 3)  # ends the parent's stalled request
        platform.state["stalls"]["/api/stalled"] = 2
        request = http.HttpRequest(platform.base_url + "/api/stalled")
        outcome = []

        def stalled():
            try:
                request.get()
            except http.HttpConnectionException as e:
                outcome.append(e)

        busy = threading.Thread(target=stalled)
        busy.start()
        deadline = time.monotonic() + 10
        while not any(r["path"] == "/api/stalled" for r in platform.requests):
            assert time.monotonic() < deadline, "the stalled request never arrived"
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                # The emulator's thread stayed in the parent, which still
                # accepts on the shared listening socket and answers.
                request.url = platform.base_url + "/api/x"
                code = 0 if request.get() == (200, {"ok": True}) else 2
            finally:
                os._exit(code)
        deadline = time.monotonic() + 20
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        busy.join(20)
        assert done[0] == pid, "the child hung"
        assert os.waitstatus_to_exitcode(done[1]) == 0
        assert len(outcome) == 1  # the parent's request ended as a stalled one does

    @pytest.mark.parametrize("url", ["http://127.0.0.1:9/api/a\0b", "\0"])
    def test_a_nul_in_the_address_is_refused(self, platform, url):
        with pytest.raises(ValueError, match="NUL"):
            http.HttpRequest(url.replace("http://127.0.0.1:9", platform.base_url)).get()
        assert platform.requests == []


class RetryStopped(BaseException):
    pass


@pytest.fixture
def retry_lines(monkeypatch):
    """The retry lines printed (log.error), in order."""
    lines = []
    monkeypatch.setattr(http, "log", type("Log", (), {"error": staticmethod(lines.append)}))
    return lines


class TestMalformedAnswers:
    """An answer the client cannot read is a failed exchange with the
    platform, like a connection that breaks off."""

    @pytest.mark.parametrize("name", MALFORMED_ANSWERS)
    def test_without_retry_a_connection_error(self, name):
        peer = ScriptedPeer([MALFORMED_ANSWERS[name]])
        try:
            with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
                http.HttpRequest(peer.base_url + "/api/x").get()
            assert peer.requests == 1
        finally:
            peer.close()

    @pytest.mark.parametrize("name", MALFORMED_ANSWERS)
    def test_with_retry_tried_again(self, name, retry_lines):
        peer = ScriptedPeer([MALFORMED_ANSWERS[name], http_answer(b'{"ok": true}')])
        try:
            request = http.HttpRequest(peer.base_url + "/api/x", retry=True, retry_interval=0.01)
            assert request.post() == (200, {"ok": True})
            assert peer.requests == 2
        finally:
            peer.close()
        assert retry_lines == ["connection error. Retrying in 0.01 seconds..."]

    @pytest.mark.parametrize("retry", [False, True])
    def test_a_stored_token_past_the_header_limit(self, logged_out, retry_lines, retry):
        """A request whose header block the client will not send."""
        logged_out.save_authorization_token("someone", "t" * (64 << 20))
        peer = ScriptedPeer([http_answer(b'{"ok": true}')])

        def stop(text):
            retry_lines.append(text)
            raise RetryStopped

        http.log.error = stop
        try:
            request = http.HttpRequest(peer.base_url + "/api/x", with_auth=True, retry=retry, retry_interval=0.01)
            with pytest.raises(RetryStopped if retry else http.HttpConnectionException):
                request.get()
        finally:
            peer.close()
        assert retry_lines == (["connection error. Retrying in 0.01 seconds..."] if retry else [])


class KeepAliveServer:
    """A small HTTP/1.1 server on 127.0.0.1 that keeps its connections open,
    answers {"ok": true} and records, per request, the client's port and the
    client process's open descriptors at that moment."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/api/x"
        self.seen = []       # (client port, open descriptors) per request
        self.closed = []     # client ports whose connection ended
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while True:
            try:
                conn, peer = self.listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self.serve, args=(conn, peer[1]), daemon=True)
            self.threads.append(t)
            t.start()

    def serve(self, conn, port):
        data = b""
        with conn:
            while True:
                request = read_http_request(conn, data)
                if request is None:
                    self.closed.append(port)
                    return
                data = request[2]
                self.seen.append((port, len(os.listdir("/proc/self/fd"))))
                body = b'{"ok": true}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                             + str(len(body)).encode() + b"\r\n\r\n" + body)

    def close(self):
        close_listener(self.listener, self.threads[0])


@pytest.fixture
def keep_alive():
    server = KeepAliveServer()
    yield server
    server.close()


class TestConnections:
    @pytest.mark.parametrize("objects, connections", [
        ("aa", 1),   # one object: its second request goes over its open connection
        ("ab", 2),   # two objects alive at once: each has its own
        ("abab", 2),
    ])
    def test_each_object_keeps_its_own_connections(self, keep_alive, objects, connections):
        requests = {name: http.HttpRequest(keep_alive.url) for name in set(objects)}
        for name in objects:
            assert requests[name].post() == (200, {"ok": True})
        ports = [port for port, _ in keep_alive.seen]
        assert len(set(ports)) == connections
        for name in set(objects):  # a request object's answers come over one connection
            assert len({ports[i] for i, n in enumerate(objects) if n == name}) == 1

    def test_a_dropped_object_closes_its_connection(self, keep_alive):
        request = http.HttpRequest(keep_alive.url)
        request.post()
        port = keep_alive.seen[-1][0]
        del request
        deadline = time.monotonic() + 5
        while port not in keep_alive.closed and time.monotonic() < deadline:
            time.sleep(0.01)
        assert port in keep_alive.closed
        # The next object opens a connection of its own.
        http.HttpRequest(keep_alive.url).post()
        assert keep_alive.seen[-1][0] != port

    def test_a_request_opens_nothing_but_its_connection(self, keep_alive):
        """No descriptor of the client's comes and goes per object beyond its
        one connection (and the server's end of it here)."""
        http.HttpRequest(keep_alive.url).post()
        deadline = time.monotonic() + 5
        while len(keep_alive.closed) < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        at_rest = len(os.listdir("/proc/self/fd"))
        http.HttpRequest(keep_alive.url).post()
        assert keep_alive.seen[-1][1] == at_rest + 2
