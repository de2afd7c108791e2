"""The websocket link's own promises, against a `websockets` server in a
thread on 127.0.0.1 (plain, or TLS where both kinds of link are meant): what
leaves the calling thread at once, what the I/O thread answers while the
loop is blocked, and frames that stay whole when the loop thread and the I/O
thread both write."""
import asyncio
import contextlib
import io
import queue
import threading

import pytest
from websockets.sync.server import serve

from probes import trusted_tls
from velto.__internal.utils import websocket


@pytest.fixture(params=[False, True], ids=["ws", "wss"])
def tls(request, monkeypatch, tmp_path):
    """No TLS, or a server context the client trusts."""
    return trusted_tls(monkeypatch, tmp_path) if request.param else None


@contextlib.contextmanager
def peer(handler, tls=None):
    """A websocket server running `handler(connection)` for each link."""
    with serve(handler, "127.0.0.1", 0, ping_interval=None, max_size=None, ssl=tls) as server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            scheme = "wss" if tls else "ws"
            yield f"{scheme}://127.0.0.1:{server.socket.getsockname()[1]}/machines/m/"
        finally:
            server.shutdown()
            thread.join(5)


async def open_client(uri):
    async def ignore(message):
        pass

    client = websocket.AsyncWebsocketClient(uri, ignore, timeout=5, reconnection_interval=0.05)
    with contextlib.redirect_stdout(io.StringIO()):
        await client.connect()
    return client


def test_a_send_on_an_idle_link_is_written_before_it_returns():
    """A small text on an idle link goes out from the calling thread: the
    send completes without waiting for the loop to come round again."""
    got = queue.Queue()

    def handler(conn):
        for message in conn:
            got.put(message)

    async def main(uri):
        client = await open_client(uri)
        sending = client.ws.send('{"n": 1}')
        with pytest.raises(StopIteration):
            sending.send(None)  # done at the first step: nothing to wait for
        assert got.get(timeout=5) == '{"n": 1}'
        await client.ws.close()

    with peer(handler) as uri:
        asyncio.run(asyncio.wait_for(main(uri), 20))


def test_pings_are_answered_while_the_loop_is_blocked(tls):
    ponged = threading.Event()

    def handler(conn):
        for message in conn:
            if message == "ping me":
                if conn.ping().wait(5):
                    ponged.set()

    async def main(uri):
        client = await open_client(uri)
        await client.ws.send("ping me")
        # The loop thread blocks here; only the I/O thread can answer.
        assert ponged.wait(5)
        await client.ws.close()

    with peer(handler, tls) as uri:
        asyncio.run(asyncio.wait_for(main(uri), 20))


@pytest.mark.parametrize("sizes", [
    [10, 200, 3000, 70_000],                 # each taken whole by the socket
    [5, 3 << 20, 40, 1 << 20, 7, 2 << 20],   # some left half-written for the I/O thread
])
def test_frames_stay_whole_under_pings_and_concurrent_sends(sizes, tls):
    """Two tasks send texts of mixed sizes while the peer pings without a
    pause: every text arrives whole, each task's in its order, and every
    ping gets its pong."""
    results = queue.Queue()

    def handler(conn):
        stop = threading.Event()
        pongs = []

        def pinger():
            while not stop.is_set():
                try:
                    waiter = conn.ping()
                except Exception:
                    return
                pongs.append(waiter.wait(5))

        thread = threading.Thread(target=pinger)
        thread.start()
        got = []
        for message in conn:
            if message == "end":
                break
            got.append(message)
        stop.set()
        thread.join(10)
        results.put((got, pongs))

    rounds = 6

    async def sender(ws, name):
        for i in range(rounds):
            for j, size in enumerate(sizes):
                await ws.send(f"{name}:{i}:{j}:" + "x" * size)

    async def main(uri):
        client = await open_client(uri)
        await asyncio.gather(sender(client.ws, "a"), sender(client.ws, "b"))
        await client.ws.send("end")
        got, pongs = await asyncio.get_running_loop().run_in_executor(None, results.get, True, 20)
        await client.ws.close()
        return got, pongs

    with peer(handler, tls) as uri:
        got, pongs = asyncio.run(asyncio.wait_for(main(uri), 60))
    for name in "ab":
        mine = [m for m in got if m.startswith(name + ":")]
        assert mine == [f"{name}:{i}:{j}:" + "x" * size for i in range(rounds) for j, size in enumerate(sizes)]
    assert len(got) == 2 * rounds * len(sizes)
    assert pongs and all(pongs)
