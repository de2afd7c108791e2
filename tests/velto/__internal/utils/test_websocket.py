"""The reconnecting websocket client against the platform emulator's
websocket on 127.0.0.1 (plain and TLS)."""
import asyncio
import base64
import hashlib
import json
import re
import socket
import subprocess
import sys
import threading
import time

import pytest
import trustme

from emulator import Platform, ws_routes
from probes import free_port, trusted_tls
from velto.__internal.utils import websocket

ANSI = re.compile(r"\x1b\[[0-9;]*m")
LINE = re.compile(r"^\[[^\]]*\] \[velto\] (.*)$")


def said(capsys):
    """The console lines printed so far, without colours, date and prompt."""
    out = []
    for line in ANSI.sub("", capsys.readouterr().out).splitlines():
        m = LINE.match(line)
        out.append(m.group(1) if m else line)
    return out


def run(coro, limit=20):
    async def bounded():
        return await asyncio.wait_for(coro, limit)
    return asyncio.run(bounded())


async def until(condition, limit=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not condition():
        assert loop.time() < end, "condition not reached in time"
        await asyncio.sleep(0.01)


@pytest.fixture
def ws_state(platform):
    return platform.state["ws"]


def client(platform, handler=None, **kw):
    async def ignore(data):
        pass
    kw.setdefault("timeout", 2)
    kw.setdefault("reconnection_interval", 0.05)
    return websocket.AsyncWebsocketClient(platform.ws_url + "/machines/m1/", handler or ignore, **kw)


async def stop(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ------------------------------------------------------------- the address --

@pytest.mark.parametrize("with_auth, params, expected", [
    (False, None, ""),
    (True, None, "token={token}"),
    (True, {"a": 1, "b": "x"}, "a=1&b=x&token={token}"),
    (True, {"token": "old", "a": 1}, "token={token}&a=1"),
    (False, {"v": "a&b=c"}, "v=a&b=c"),
])
def test_query_string_on_the_wire(platform, ws_state, logged_in, with_auth, params, expected):
    given = None if params is None else dict(params)
    c = client(platform, with_auth=with_auth, query_params=given)
    run(c.connect())
    conn = ws_state.connections[0]
    expected = expected.format(token=logged_in)
    assert conn["raw_path"] == "/machines/m1/" + ("?" + expected if expected else "")
    assert given == params  # the caller's mapping is left as it was


def test_query_string_is_not_encoded_and_other_clients_untouched(platform, ws_state, logged_in):
    async def ignore(data):
        pass
    first = websocket.AsyncWebsocketClient("ws://h/", ignore, with_auth=True, query_params={"b": "é #", 2: None})
    assert first._AsyncWebsocketClient__get_query_string() == "?b=é #&2=None&token=" + logged_in
    second = client(platform)
    assert second.query_params == {} and second._AsyncWebsocketClient__get_query_string() == ""
    # Beyond-ASCII text and blanks still reach the server as the caller wrote them.
    third = client(platform, query_params={"b": "é #x"})
    run(third.connect())
    assert ws_state.connections[0]["query"] == {"b": "é #x"}


def test_attributes_and_not_logged_in(platform):
    async def handler(data):
        pass
    c = websocket.AsyncWebsocketClient("ws://h/x/", handler)
    assert list(c.__dict__.items()) == [("uri", "ws://h/x/"), ("on_message", handler), ("timeout", 300),
                                        ("reconnection_interval", 5), ("query_params", {}),
                                        ("connecting", False), ("connected_callbacks", [])]
    with pytest.raises(AssertionError, match="^you are not logged in$"):
        websocket.AsyncWebsocketClient("ws://h/x/", handler, with_auth=True)


OPTIMISED_SCRIPT = """
from velto.__internal.utils import websocket
calls = []
class Store:
    def at_least_one_exists(self):
        calls.append("asked")
        return False
class Tokens:
    def get_authorization_token(self):
        return "tok"
websocket.accounts_persistance = Store()
websocket.user_auth = Tokens()
try:
    c = websocket.AsyncWebsocketClient("ws://h/", print, with_auth=True)
    print(calls, c._AsyncWebsocketClient__get_query_string())
except AssertionError as e:
    print(calls, e)
"""


@pytest.mark.parametrize("flags, expected", [
    (["-O"], "[] ?token=tok"),                      # the check is skipped and asks nothing
    ([], "['asked'] you are not logged in"),
])
def test_account_check_under_optimisation(flags, expected):
    out = subprocess.run([sys.executable, *flags, "-c", OPTIMISED_SCRIPT], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == expected


# ------------------------------------------------------------------ JSON --

@pytest.mark.parametrize("value", [
    {"b": 1, "a": [1.5, None, True, "é😀"], "c": {"x": "y"}},
    {1: "one", False: "f", None: "n", 2.5: "x"},
    [float("nan"), float("inf"), -float("inf")],
    "line\nbreak",
])
def test_encode_json_matches_python(value):
    c = websocket.AsyncWebsocketClient("ws://h/", print)
    assert run(c.encode_json(value)) == json.dumps(value)


@pytest.mark.parametrize("data, expected", [
    ('{"b": 1, "a": [NaN, Infinity]}', {"b": 1, "a": [float("nan"), float("inf")]}),
    ('{"k": "é"}'.encode("utf-8"), {"k": "é"}),
    ('{"k": "é"}'.encode("utf-16"), {"k": "é"}),
    ('[1, 2.5, null]'.encode("utf-32"), [1, 2.5, None]),
    ('"\ud800"', "\ud800"),  # a lone surrogate in the str itself
])
def test_decode_json(data, expected):
    c = websocket.AsyncWebsocketClient("ws://h/", print)
    got = run(c.decode_json(data))
    assert json.dumps(got) == json.dumps(expected) and list(got) == list(expected)
    with pytest.raises(json.JSONDecodeError):
        run(c.decode_json("not json"))


# ------------------------------------------------------ the receive loop --

def test_messages_in_order_and_server_close_reconnects(platform, ws_state, capsys):
    got, connects = [], []

    async def handler(data):
        await asyncio.sleep(0.01)  # the next message waits for this one
        got.append(data)

    async def connected():
        connects.append(len(ws_state.connections))

    async def main():
        c = client(platform, handler)
        await c.add_connected_callback(connected)
        await c.connect()
        first = c.ws
        task = asyncio.ensure_future(c.recieve())
        for i in range(5):
            await platform_call(platform, ws_routes.broadcast, platform, json.dumps({"n": i}))
        await until(lambda: len(got) == 5)
        await platform_call(platform, ws_routes.drop, platform)
        await until(lambda: len(connects) == 2)
        assert first.closed and c.ws is not first
        await platform_call(platform, ws_routes.broadcast, platform, '{"n": 5}')
        await until(lambda: len(got) == 6)
        await stop(task)

    run(main())
    assert got == [{"n": i} for i in range(6)]
    assert connects == [1, 2]
    assert ws_state.connections[0]["pings"] == 0 and ws_state.max_open == 1
    assert said(capsys) == ["connecting machine...", "connected", "disconnected",
                            "connecting machine...", "connected"]


async def platform_call(platform, fn, *args):
    return await asyncio.to_thread(platform.call, fn, *args)


def test_text_that_is_not_json_reconnects_without_a_ping(platform, ws_state, capsys):
    got = []

    async def handler(data):
        got.append(data)

    async def main():
        c = client(platform, handler)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await platform_call(platform, ws_routes.broadcast, platform, "not json")
        await until(lambda: len(ws_state.connections) == 2 and ws_state.open_now == 1)
        await until(lambda: not c.connecting and c.ws is not None and not c.ws.closed)
        await asyncio.sleep(0.05)
        await platform_call(platform, ws_routes.broadcast, platform, '"next"')
        await until(lambda: got == ["next"])
        await stop(task)

    run(main())
    assert ws_state.connections[0]["pings"] == 0
    assert said(capsys)[2:] == ["disconnected", "connecting machine...", "connected"]


@pytest.mark.parametrize("error", [OSError("disk"), TimeoutError(), ConnectionResetError()])
def test_handler_os_error_pings_and_keeps_the_link(platform, ws_state, capsys, error):
    got = []

    async def handler(data):
        got.append(data)
        if data == 1:
            raise error

    async def main():
        c = client(platform, handler)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await platform_call(platform, ws_routes.broadcast, platform, "1")
        await until(lambda: ws_state.connections and ws_state.connections[0]["pings"] == 1)
        await platform_call(platform, ws_routes.broadcast, platform, "2")
        await until(lambda: got == [1, 2])
        await stop(task)

    run(main())
    assert len(ws_state.connections) == 1
    assert said(capsys) == ["connecting machine...", "connected"]


async def raise_key_error():
    raise KeyError("namespace")


async def await_a_cancelled_task():
    # A CancelledError out of something the handler awaited; the receive
    # loop itself is not being cancelled and must carry on.
    other = asyncio.ensure_future(asyncio.sleep(10))
    await asyncio.sleep(0)
    other.cancel()
    await other


@pytest.mark.parametrize("failure", [raise_key_error, await_a_cancelled_task])
def test_handler_other_error_reconnects(platform, ws_state, capsys, failure):
    got = []

    async def handler(data):
        got.append(data)
        if data == 1:
            await failure()

    async def main():
        c = client(platform, handler)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await platform_call(platform, ws_routes.broadcast, platform, "1")
        await until(lambda: len(ws_state.connections) == 2 and not c.connecting)
        await platform_call(platform, ws_routes.broadcast, platform, "2")
        await until(lambda: got == [1, 2])
        assert not task.done()
        await stop(task)

    run(main())
    assert ws_state.connections[0]["pings"] == 0
    assert said(capsys) == ["connecting machine...", "connected", "disconnected", "connecting machine...",
                            "connected"]


def test_silence_brings_a_ping_and_a_peer_that_stops_answering_is_left(platform, ws_state, capsys):
    async def main():
        c = client(platform, timeout=0.5)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        # Silence: one ping, answered, nothing printed.
        await until(lambda: ws_state.connections and ws_state.connections[0]["pings"] >= 1)
        await asyncio.sleep(0.1)
        assert len(ws_state.connections) == 1
        ws_state.answer_pings = False
        await until(lambda: len(ws_state.connections) == 2 and ws_state.open_now == 1)
        ws_state.answer_pings = True
        await until(lambda: not c.connecting)
        await stop(task)

    run(main())
    assert ws_state.max_open == 1
    assert said(capsys) == ["connecting machine...", "connected", "disconnected",
                            "connecting machine...", "connected"]


def test_recieve_before_connect(platform, ws_state, capsys):
    async def main():
        c = client(platform)
        task = asyncio.ensure_future(c.recieve())
        await until(lambda: len(ws_state.connections) == 1)
        await until(lambda: not c.connecting and hasattr(c, "ws"))
        await stop(task)

    run(main())
    lines = said(capsys)
    assert lines[0] == "disconnected"
    assert lines[1].startswith("ERROR: error when closing websocket: ") and "'ws'" in lines[1]
    assert lines[2:] == ["connecting machine...", "connected"]


def test_receive_abandoned_at_its_time_limit_takes_nothing(platform):
    async def main():
        c = client(platform)
        await c.connect()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.ws.recv(), 0.05)
        await platform_call(platform, ws_routes.broadcast, platform, "late")
        assert await asyncio.wait_for(c.ws.recv(), 2) == "late"
        pong = await c.ws.ping()
        await asyncio.wait_for(pong, 2)
        await c.ws.close()
        assert c.ws.closed
        for op in (c.ws.recv(), c.ws.send("x"), c.ws.ping()):
            with pytest.raises(websocket.ConnectionClosed):
                await op

    run(main())


# ------------------------------------------------------------- connecting --

def test_refused_connects_retry_until_the_platform_is_up(capsys):
    port = free_port()

    async def ignore(data):
        pass

    async def main():
        c = websocket.AsyncWebsocketClient(f"ws://127.0.0.1:{port}/machines/m1/", ignore,
                                           timeout=2, reconnection_interval=0.1)
        task = asyncio.ensure_future(c.connect())
        await asyncio.sleep(0.25)
        assert not task.done()
        p = await asyncio.to_thread(Platform(port=port).start)
        try:
            await asyncio.wait_for(task, 5)
            assert not c.connecting and not c.ws.closed
        finally:
            await asyncio.to_thread(p.stop)

    run(main())
    lines = said(capsys)
    assert lines[-2:] == ["connecting machine...", "connected"]
    failures = lines[:-2]
    assert len(failures) >= 4
    assert failures == ["connecting machine...", "ERROR: machine connection error."] * (len(failures) // 2)


def test_rejected_handshake_retries(platform, ws_state, capsys):
    ws_state.reject = 403

    async def main():
        c = client(platform)
        task = asyncio.ensure_future(c.connect())
        await asyncio.sleep(0.2)
        ws_state.reject = None
        await asyncio.wait_for(task, 5)

    run(main())
    assert said(capsys)[:2] == ["connecting machine...", "ERROR: machine connection error."]


def test_failing_connected_callback(platform, ws_state, capsys):
    ran = []

    async def first():
        ran.append("first")

    async def failing():
        ran.append("failing")
        if ran.count("failing") == 1:
            raise RuntimeError("boom")

    async def last():
        ran.append("last")

    async def main():
        c = client(platform)
        for cb in (first, failing, last):
            await c.add_connected_callback(cb)
        await c.connect()
        assert ran == ["first", "failing"] and not c.connecting
        task = asyncio.ensure_future(c.recieve())
        await platform_call(platform, ws_routes.drop, platform)
        await until(lambda: len(ran) == 5)
        await stop(task)

    run(main())
    assert ran == ["first", "failing", "first", "failing", "last"]
    lines = said(capsys)
    assert lines[:3] == ["connecting machine...", "connected", "ERROR: machine connection error."]
    assert "boom" not in "\n".join(lines)


# How a connected callback may send: awaited, through a task of its own,
# under a time limit (a task too, in Python 3.11).
CALLBACK_SENDS = {
    "awaited": lambda c, message: c.send_json(message),
    "own-task": lambda c, message: asyncio.ensure_future(c.send_json(message)),
    "wait-for": lambda c, message: asyncio.wait_for(c.send_json(message), 30),
}


@pytest.mark.parametrize("drops", [1, 3])
@pytest.mark.parametrize("how", CALLBACK_SENDS)
def test_a_connected_callback_sending_over_a_link_already_closed(platform, ws_state, capsys, how, drops):
    """A callback announces itself on every new link; the platform closes
    the first `drops` links before the announcement goes out.  The send
    fails the callback at once (the reconnect waits for the callbacks), and
    the next link carries the announcement."""
    failures = []

    async def main():
        c = client(platform, timeout=60)

        async def announce():
            link = len(ws_state.connections)
            if link <= drops:
                await platform_call(platform, ws_routes.drop, platform)
                await until(lambda: c.ws.closed)
            try:
                await CALLBACK_SENDS[how](c, {"link": link})
            except websocket.ConnectionClosed as e:
                failures.append(link)
                raise e

        await c.add_connected_callback(announce)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await until(lambda: ws_state.received == [f'{{"link": {drops + 1}}}'])
        await stop(task)

    run(main(), limit=10)
    assert failures == list(range(1, drops + 1))
    assert len(ws_state.connections) == drops + 1 and ws_state.max_open == 1
    lines = said(capsys)
    assert lines.count("ERROR: machine connection error.") == drops and lines[-1] == "connected"


def test_a_send_from_elsewhere_while_the_callbacks_run_waits_for_the_next_link(platform, ws_state):
    """Only the callbacks' own sends fail at once: a task started before
    them keeps trying until the link after theirs carries its message."""
    async def main():
        c = client(platform, timeout=60)
        link_gone = asyncio.Event()

        async def outside():
            await link_gone.wait()
            await c.send_json("outside")

        async def callback():
            if len(ws_state.connections) == 1:
                await platform_call(platform, ws_routes.drop, platform)
                await until(lambda: c.ws.closed)
                link_gone.set()
                await asyncio.sleep(0.2)  # the other send finds the link closed meanwhile

        sender = asyncio.ensure_future(outside())
        await c.add_connected_callback(callback)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await asyncio.wait_for(sender, 5)
        await until(lambda: ws_state.received == ['"outside"'])
        await stop(task)

    run(main(), limit=10)
    assert ws_state.connections[1]["received"] == ['"outside"'] and ws_state.max_open == 1


def test_cancelled_connect_leaves_connecting_false():
    port = free_port()
    with socket.socket() as listener:  # accepts TCP but never answers the handshake
        listener.bind(("127.0.0.1", port))
        listener.listen()

        async def main():
            c = websocket.AsyncWebsocketClient(f"ws://127.0.0.1:{port}/", print, timeout=30)
            task = asyncio.ensure_future(c.connect())
            await until(lambda: c.connecting)
            await stop(task)
            assert c.connecting is False

        run(main())


@pytest.mark.parametrize("opening", ["opens", "fails"])
def test_a_cancel_arriving_as_the_opening_ends_is_kept(platform, ws_state, opening):
    """Python 3.11's wait_for hands back the opening's result or error when
    the task is cancelled in the same loop pass: connect must end cancelled
    all the same, not report connected or retry for ever."""
    uri = platform.ws_url + "/machines/m1/" if opening == "opens" else f"ws://127.0.0.1:{free_port()}/"

    async def main():
        loop = asyncio.get_running_loop()
        c = websocket.AsyncWebsocketClient(uri, print, timeout=5, reconnection_interval=0.05)
        connecting = None

        def factory(loop, coro, **kw):
            task = asyncio.Task(coro, loop=loop, **kw)
            if getattr(coro, "__name__", "") == "open_link":
                # Added before wait_for's own callback, so the cancel and
                # the opening's outcome land in one loop pass.
                task.add_done_callback(lambda _: connecting.cancel())
            return task

        loop.set_task_factory(factory)
        connecting = asyncio.ensure_future(c.connect())
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(connecting, 5)
        loop.set_task_factory(None)
        assert c.connecting is False
        assert not hasattr(c, "ws")
        if opening == "opens":
            assert len(ws_state.connections) == 1
            await until(lambda: ws_state.open_now == 0)  # the opened link was dropped

    run(main())


# ------------------------------------------------------------------ sends --

def test_each_send_gives_the_loop_a_turn(platform, ws_state):
    """A send that goes out at once still lets the loop's other tasks run
    before it returns, so a run of sends never holds the loop."""
    async def main():
        c = client(platform)
        await c.connect()
        turns = []

        async def other():
            while True:
                turns.append(len(ws_state.received))
                await asyncio.sleep(0)

        task = asyncio.ensure_future(other())
        await asyncio.sleep(0)
        seen = []
        for i in range(3):
            before = len(turns)
            await c.send_json({"n": i})
            seen.append(len(turns) - before)
        await stop(task)
        await until(lambda: len(ws_state.received) == 3)
        return seen

    assert all(n >= 1 for n in run(main()))


def test_send_while_down_arrives_after_the_reconnect(platform, ws_state):
    async def main():
        c = client(platform, reconnection_interval=0.3)
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await platform_call(platform, ws_routes.drop, platform)
        await until(lambda: c.ws.closed)
        await c.send_json({"late": True})
        await until(lambda: ws_state.received == ['{"late": true}'])
        await stop(task)

    run(main())
    assert ws_state.connections[1]["received"] == ['{"late": true}']
    assert ws_state.max_open == 1


def test_send_from_the_handler_over_a_broken_link(platform, ws_state, capsys):
    """The receive loop waits for the handler, so the send itself reconnects."""
    done = []

    async def handler(data):
        await platform_call(platform, ws_routes.drop, platform)
        await until(lambda: c.ws.closed)
        await c.send_json({"reply": data})
        done.append(data)

    async def main():
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await platform_call(platform, ws_routes.broadcast, platform, '"ask"')
        await until(lambda: done == ["ask"])
        await until(lambda: ws_state.received == ['{"reply": "ask"}'])
        await stop(task)

    c = client(platform, handler)
    run(main())
    assert ws_state.connections[1]["received"] == ['{"reply": "ask"}']
    assert len(ws_state.connections) == 2 and ws_state.max_open == 1
    assert said(capsys).count("connected") == 2


def test_send_reconnects_after_its_reconnect_was_cancelled_unstarted(platform, ws_state):
    """A reconnect task cancelled before its first step must not leave the
    client believing a reconnect is under way."""
    async def main():
        c = client(platform)
        await c.connect()
        await platform_call(platform, ws_routes.drop, platform)
        await until(lambda: c.ws.closed)
        known = asyncio.all_tasks()
        sender = asyncio.ensure_future(c.send_json("after"))
        await asyncio.sleep(0)  # the sender's first attempt fails and starts a reconnect
        started = [t for t in asyncio.all_tasks() - known if t is not sender]
        assert len(started) == 1
        started[0].cancel()
        await asyncio.wait_for(sender, 5)
        await until(lambda: ws_state.received == ['"after"'])

    run(main())
    assert ws_state.connections[1]["received"] == ['"after"'] and ws_state.max_open == 1


def test_send_json_errors(platform, ws_state):
    async def main():
        c = client(platform)
        await c.connect()
        with pytest.raises(TypeError):
            await c.send_json({1, 2})
        # A send waiting for a link can be cancelled.
        d = client(platform)
        sender = asyncio.ensure_future(d.send_json("x"))
        await asyncio.sleep(0.05)
        await stop(sender)

    run(main())
    assert ws_state.received == []


# -------------------------------------------------------------------- TLS --

@pytest.fixture
def tls_platform():
    with Platform(tls=True) as p:
        yield p


def test_wss_with_a_trusted_certificate(tls_platform, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", tls_platform.ca_file)
    tls_platform.state["ws"].echo = True
    got = []

    async def handler(data):
        got.append(data)

    async def main():
        c = client(tls_platform, handler)
        assert c.uri.startswith("wss://")
        await c.connect()
        task = asyncio.ensure_future(c.recieve())
        await c.send_json({"secure": 1})
        await until(lambda: got == [{"secure": 1}])
        await stop(task)

    run(main())


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_wss_refuses_an_untrusted_certificate(tls_platform, monkeypatch, tmp_path, capsys, host):
    other = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other))
    monkeypatch.setenv("SSL_CERT_FILE", str(other))

    async def main():
        c = websocket.AsyncWebsocketClient(f"wss://{host}:{tls_platform.port}/machines/m1/", print,
                                           timeout=2, reconnection_interval=0.05)
        task = asyncio.ensure_future(c.connect())
        await asyncio.sleep(0.3)
        assert not task.done() and not hasattr(c, "ws")
        await stop(task)

    run(main())
    assert tls_platform.state["ws"].connections == []
    assert "ERROR: machine connection error." in said(capsys)


def test_wss_checks_the_host_name(monkeypatch, capsys):
    """A certificate for another name is refused even from a trusted CA."""
    import ssl
    ca = trustme.CA()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("elsewhere.example").configure_cert(ctx)
    with Platform(tls=True, ssl_context=ctx) as p:
        import tempfile
        with tempfile.NamedTemporaryFile(suffix=".pem") as f:
            ca.cert_pem.write_to_path(f.name)
            monkeypatch.setenv("SSL_CERT_FILE", f.name)

            async def main():
                c = websocket.AsyncWebsocketClient(p.ws_url + "/machines/m1/", print, timeout=2,
                                                   reconnection_interval=0.05)
                task = asyncio.ensure_future(c.connect())
                await asyncio.sleep(0.3)
                assert not task.done()
                await stop(task)

            run(main())
        assert p.state["ws"].connections == []


# ------------------------------------- a peer that never ends the closing --

class StuckPeer:
    """A websocket server on a raw socket (TLS with `tls`, an ssl context)
    that, once a link is open, sends `trigger` (`delay` seconds later) and
    then never closes the connection: it reads whatever comes (`reads`) or
    stops reading altogether, so that its receive window fills.  `opened_at`
    and `triggered_at` hold when each link was accepted and when its trigger
    went out (time.monotonic())."""

    def __init__(self, trigger, reads, tls=None, delay=0.0):
        self.trigger, self.reads, self.tls, self.delay = trigger, reads, tls, delay
        self.accepted = 0
        self.opened_at, self.triggered_at = [], []
        self.stop = threading.Event()
        self.conns = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        if not reads:
            # Accepted sockets inherit it: little room before the window fills.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        scheme = "wss" if tls else "ws"
        self.uri = f"{scheme}://127.0.0.1:{self.listener.getsockname()[1]}/machines/m1/"
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        self.listener.settimeout(0.1)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            thread = threading.Thread(target=self.link, args=(conn,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def link(self, conn):
        conn.settimeout(5)
        if self.tls:
            conn = self.tls.wrap_socket(conn, server_side=True)
        self.conns.append(conn)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", request).group(1)
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.opened_at.append(time.monotonic())
        self.accepted += 1
        conn.settimeout(0.1)
        self.behave(conn, self.accepted)

    def behave(self, conn, nth):
        """What the peer does on its `nth` link once it is open."""
        if self.stop.wait(self.delay):
            return
        conn.sendall(self.trigger)
        self.triggered_at.append(time.monotonic())
        if self.reads:
            self.drain(conn)
        else:
            self.stop.wait()

    def drain(self, conn):
        """Reads whatever comes until the client ends its side."""
        while not self.stop.is_set():
            try:
                if not conn.recv(65536):
                    return  # the client ended its side: this one stays open
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(5)
        for conn in self.conns:
            conn.close()
        self.listener.close()


class DeafPeer(StuckPeer):
    """A peer whose first link stops reading at once but goes on sending a
    small message every tenth of a second; its later links read whatever
    comes."""

    TICK = b"\x81\x06" + b'"tick"'

    def __init__(self, tls=None):
        super().__init__(b"", False, tls=tls)

    def behave(self, conn, nth):
        if nth > 1:
            return self.drain(conn)
        while not self.stop.wait(0.1):
            try:
                conn.sendall(self.TICK)
            except OSError:
                return  # the client dropped the link


class SlowPeer(StuckPeer):
    """A peer that reads, but slowly: 64 KiB every fiftieth of a second."""

    def __init__(self, tls=None):
        super().__init__(b"", False, tls=tls)

    def behave(self, conn, nth):
        while not self.stop.wait(0.02):
            try:
                got = 0
                while got < 64 << 10:
                    data = conn.recv((64 << 10) - got)
                    if not data:
                        return
                    got += len(data)
            except socket.timeout:
                continue
            except OSError:
                return


def keeps_renewing_its_link(peer, capsys, flood=False):
    """Runs a client with a short time-out (the close time-out follows it)
    against `peer`: within a few time-outs it has opened new links, and
    the ones it left count as closed."""
    links = []

    async def ignore(data):
        pass

    async def main():
        c = websocket.AsyncWebsocketClient(peer.uri, ignore, timeout=0.5, reconnection_interval=0.05)

        async def connected():
            links.append(c.ws)

        await c.add_connected_callback(connected)
        await c.connect()
        tasks = [asyncio.ensure_future(c.recieve())]
        if flood:
            async def sends():
                while True:
                    await c.send_json("x" * (1 << 20))
            tasks.append(asyncio.ensure_future(sends()))
        try:
            await until(lambda: peer.accepted >= 3, limit=15)
            await until(lambda: links[0].closed and links[1].closed, limit=5)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    try:
        run(main(), limit=30)
    finally:
        peer.close()
    lines = said(capsys)
    assert lines[:5] == ["connecting machine...", "connected", "disconnected", "connecting machine...", "connected"]


MASK = b"\x01\x02\x03\x04"
CLOSE_1000 = b"\x88\x02\x03\xe8"
MASKED_TEXT = b"\x81\x85" + MASK + bytes(c ^ MASK[i % 4] for i, c in enumerate(b"hello"))


@pytest.mark.parametrize("trigger, reads", [
    (CLOSE_1000, True),                                 # a close frame, then only reads
    (b"\x88\x02\x03\xed", True),                        # a close frame with the reserved code 1005
    (b"\x89\x7e\x00\x7e" + b"p" * 126, True),           # a ping of 126 bytes (control frames stop at 125)
    (MASKED_TEXT, True),                                # a masked frame from the server
    (b"", False),                                       # stops reading while the client sends
], ids=["close-then-silence", "reserved-close-code", "long-ping", "masked-frame", "stops-reading"])
def test_a_peer_that_never_ends_the_closing_handshake_is_dropped(capsys, trigger, reads):
    """The closing handshake is bounded by the close time-out: past it the
    socket is dropped, the link counts as closed and the client reconnects,
    again and again."""
    keeps_renewing_its_link(StuckPeer(trigger, reads), capsys, flood=not reads)


@pytest.mark.parametrize("trigger", [CLOSE_1000, MASKED_TEXT], ids=["close-then-silence", "masked-frame"])
def test_a_tls_peer_that_never_ends_the_closing_handshake_is_dropped(capsys, monkeypatch, tmp_path, trigger):
    """The same over wss, where the end of the handshake waits for the
    peer's TLS close as well."""
    keeps_renewing_its_link(StuckPeer(trigger, True, tls=trusted_tls(monkeypatch, tmp_path)), capsys)


# Frames a server may not send: each one fails the link, which the client
# answers with a close frame of its own.
BAD_FRAMES = {
    "masked-frame": MASKED_TEXT,
    "rsv-bit": b"\xc1\x05hello",                                   # RSV1 with no extension agreed
    "text-not-utf8": b"\x81\x04ab\xc3\x28",
    "reserved-close-code": b"\x88\x02\x03\xed",                   # 1005
    "unassigned-close-code": b"\x88\x02\x03\xf7",                 # 1015
    "short-close-code": b"\x88\x01\x03",                          # one byte of payload
    "long-close-reason": b"\x88\x7e\x00\x7e\x03\xe8" + b"r" * 124,  # 124 bytes of reason
    "fragmented-ping": b"\x09\x00",                                # FIN clear
    "fragmented-close": b"\x08\x02\x03\xe8",
}


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_a_frame_that_breaks_the_protocol_ends_the_link_at_the_close_timeout(capsys, monkeypatch, tmp_path, tls):
    """With `timeout` far above the close time-out, a broken frame from a
    peer that then keeps its connection open ends the link once the close
    time-out has passed, and the next link follows at once: no wait for the
    silence path.  The peer either reads on, or has stopped reading while
    the client sends without a pause, so that the frame comes while the
    client's own write is blocked.  Every frame of the table runs at the
    same time, each against its own peer and client, in both ways."""
    context = trusted_tls(monkeypatch, tmp_path) if tls else None
    peers = {(name, reads): StuckPeer(frame, reads, tls=context, delay=0 if reads else 1)
             for name, frame in BAD_FRAMES.items() for reads in (True, False)}
    close_timeout = 10  # the client's own, as `timeout` is longer

    async def ignore(data):
        pass

    async def flood(c):
        while True:
            await c.send_json("x" * (1 << 20))

    async def renewed(peer):
        c = websocket.AsyncWebsocketClient(peer.uri, ignore, timeout=60, reconnection_interval=0.05)
        await c.connect()
        tasks = [asyncio.ensure_future(c.recieve())]
        if not peer.reads:
            tasks.append(asyncio.ensure_future(flood(c)))
        try:
            await until(lambda: peer.accepted >= 2, limit=close_timeout + 10)
        except AssertionError:
            pass  # no second link in time: told below
        finally:
            for task in tasks:
                await stop(task)

    async def main():
        await asyncio.gather(*(renewed(peer) for peer in peers.values()))

    try:
        run(main(), limit=close_timeout + 15)
    finally:
        for peer in peers.values():
            peer.close()
    took = {f"{name} ({'reads' if reads else 'stopped reading'})":
            (round(peer.opened_at[1] - peer.triggered_at[0], 1) if peer.accepted >= 2 else None)
            for (name, reads), peer in peers.items()}
    late = {name: t for name, t in took.items() if t is None or t > close_timeout + 2}
    assert late == {}, f"from the broken frame to the next link, in seconds: {took}"


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_a_peer_that_stops_reading_but_goes_on_sending_is_left_at_the_time_out(capsys, monkeypatch, tmp_path, tls):
    """The platform stops reading while it goes on sending: the client's
    reads see traffic, so no ping goes out, and only the time-out of its
    own blocked write can tell.  The wedged link is replaced, and the sends
    that waited on it go out over the next link."""
    peer = DeafPeer(tls=trusted_tls(monkeypatch, tmp_path) if tls else None)
    timeout, limit = 3, 25
    senders, rounds = 8, 3
    returned = []  # time.monotonic() at each send_json that came back
    links = []

    async def ignore(data):
        pass

    async def main():
        c = websocket.AsyncWebsocketClient(peer.uri, ignore, timeout=timeout, reconnection_interval=0.05)

        async def connected():
            links.append(c.ws)

        async def sender(k):
            for i in range(rounds):
                await c.send_json({"k": k, "i": i, "pad": "x" * (256 << 10)})
                returned.append(time.monotonic())

        await c.add_connected_callback(connected)
        await c.connect()
        tasks = [asyncio.ensure_future(c.recieve())] + [asyncio.ensure_future(sender(k)) for k in range(senders)]
        try:
            await until(lambda: len(returned) == senders * rounds, limit=limit)
        except AssertionError:
            pass  # told below
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    try:
        run(main(), limit=limit + 5)
    finally:
        peer.close()
    replaced = round(peer.opened_at[1] - peer.opened_at[0], 1) if peer.accepted >= 2 else None
    assert replaced is not None and replaced <= limit, \
        f"wedged link replaced after {replaced} s; {len(returned)} of {senders * rounds} sends returned"
    assert len(returned) == senders * rounds
    assert links[0].closed and "disconnected" in said(capsys)


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_a_peer_that_reads_slowly_keeps_its_link(capsys, monkeypatch, tmp_path, tls):
    """A write that outlasts the time-out while the peer goes on taking it
    is no blocked write: the link stays, and the send returns over it."""
    peer = SlowPeer(tls=trusted_tls(monkeypatch, tmp_path) if tls else None)
    timeout = 1

    async def ignore(data):
        pass

    async def main():
        c = websocket.AsyncWebsocketClient(peer.uri, ignore, timeout=timeout, reconnection_interval=0.05)
        await c.connect()
        link, start = c.ws, time.monotonic()
        # More than the socket buffers hold (4 MiB at most on the client's
        # side), so that the peer's reads pace the write.
        await c.send_json("x" * (12 << 20))
        took = time.monotonic() - start
        assert c.ws is link and not link.closed
        await link.close()
        return took

    try:
        took = run(main())
    finally:
        peer.close()
    assert took > 1.5 * timeout and peer.accepted == 1
    assert said(capsys) == ["connecting machine...", "connected"]
