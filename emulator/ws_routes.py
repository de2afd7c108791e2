"""Websocket routes of the platform emulator: the machine websocket.

GET /machines/<uuid>/ upgrades to a websocket.  Every link is recorded in
platform.state["ws"] (a WsState):

    ws = platform.state["ws"]
    ws.connections      # one record per accepted link: path, query_string
                        # (decoded), raw_path (as received), query (decoded),
                        # received (texts), pings (how many came)
    ws.open_now         # links open at this moment; ws.max_open the most at once
    ws.received         # every text received, over all links
    ws.echo = True      # send every text back on the same link
    ws.answer_pings = False  # stop answering pings (a peer that hangs)
    ws.reject = 403     # refuse the opening handshake with this status
    ws.on_text = fn     # fn(link, text) is called (awaited if a coroutine)

From the test thread (these run on the emulator's loop):
    platform.call(ws_routes.broadcast, platform, text)   # to every open link
    platform.call(ws_routes.drop, platform)              # server closes every link
    platform.call(ws_routes.wait_open, platform, n)      # until n links accepted
    platform.call(ws_routes.flood, platform, n, size)    # starts sending n texts of `size`
                                                         # bytes to every open link;
                                                         # ws.flooded counts those sent
"""
import asyncio

from aiohttp import WSMsgType, web

from .keys import PLATFORM


class WsState:
    def __init__(self):
        self.connections = []
        self.received = []
        self.links = set()
        self.open_now = 0
        self.max_open = 0
        self.echo = False
        self.answer_pings = True
        self.reject = None
        self.on_text = None
        self.accepted = asyncio.Event()
        self.flooded = 0


def state(platform):
    return platform.state["ws"]


async def machine_socket(request):
    platform = request.app[PLATFORM]
    st = state(platform)
    if st.reject:
        return web.Response(status=st.reject, text="refused")
    # Pings are answered by hand, so a test can make the peer stop answering.
    ws = web.WebSocketResponse(autoping=False, heartbeat=None)
    # The link is on record before the handshake answer leaves, so a client
    # that has just connected always finds it here.
    record = {
        "path": request.path,
        "query_string": request.query_string,
        "raw_path": request.raw_path,
        "query": dict(request.query),
        "received": [],
        "pings": 0,
        "ws": ws,
    }
    st.connections.append(record)
    st.open_now += 1
    st.max_open = max(st.max_open, st.open_now)
    try:
        await ws.prepare(request)
        st.links.add(ws)
        st.accepted.set()
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                record["pings"] += 1
                if st.answer_pings:
                    await ws.pong(msg.data)
            elif msg.type == WSMsgType.TEXT:
                record["received"].append(msg.data)
                st.received.append(msg.data)
                if st.echo:
                    await ws.send_str(msg.data)
                if st.on_text is not None:
                    r = st.on_text(ws, msg.data)
                    if asyncio.iscoroutine(r):
                        await r
            elif msg.type == WSMsgType.BINARY:
                record["received"].append(msg.data)
                st.received.append(msg.data)
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    finally:
        st.links.discard(ws)
        st.open_now -= 1
    return ws


async def broadcast(platform, text):
    for ws in list(state(platform).links):
        if not ws.closed:
            await ws.send_str(text)


def flood(platform, count, size):
    """Starts sending `count` JSON texts of `size` bytes to every open link,
    one after the other as fast as the link takes them."""
    st = state(platform)
    text = '"' + "x" * (size - 2) + '"'

    async def send_all():
        for _ in range(count):
            for ws in list(st.links):
                if not ws.closed:
                    await ws.send_str(text)
            st.flooded += 1

    st.flood_task = asyncio.ensure_future(send_all())


async def drop(platform):
    """The platform closes every open link (closing handshake with code 1000)."""
    for ws in list(state(platform).links):
        await ws.close()


async def wait_open(platform, count, timeout=5):
    st = state(platform)
    async with asyncio.timeout(timeout):
        while len(st.connections) < count:
            st.accepted.clear()
            await st.accepted.wait()


def setup(app, platform):
    platform.state["ws"] = WsState()
    app.router.add_get("/machines/{uuid}/", machine_socket)


async def close_all(platform):
    st = platform.state.get("ws")
    if st is None:
        return
    for ws in list(st.links):
        try:
            await asyncio.wait_for(ws.close(), 1)
        except Exception:
            pass
