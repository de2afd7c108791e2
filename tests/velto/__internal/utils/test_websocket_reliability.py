"""The websocket client while the platform drops the link again and again."""
import asyncio
import json
import random

import pytest

from emulator import ws_routes
from velto.__internal.utils import websocket

DROPS = 20
TASKS = 4
PER_TASK = 500


@pytest.mark.timeout(120)
def test_links_dropped_at_random_moments(platform):
    st = platform.state["ws"]
    rng = random.Random(20)
    streamed = []
    connects = []   # (loop time, link) at each connected callback
    returned = []   # (loop time, text) when send_json came back

    async def start_stream():
        async def stream():
            n = 0
            while True:
                try:
                    await ws_routes.broadcast(platform, json.dumps({"n": n}))
                except Exception:
                    pass  # a link closing under the send
                n += 1
                await asyncio.sleep(0.003)
        return asyncio.get_running_loop().create_task(stream())

    async def stop_stream(task):
        task.cancel()

    async def handler(data):
        streamed.append((asyncio.get_running_loop().time(), data["n"]))

    async def main():
        loop = asyncio.get_running_loop()
        c = websocket.AsyncWebsocketClient(platform.ws_url + "/machines/m1/", handler,
                                           timeout=2, reconnection_interval=0.05)

        async def connected():
            connects.append((loop.time(), c.ws))

        await c.add_connected_callback(connected)
        await c.connect()
        receiver = asyncio.ensure_future(c.recieve())

        async def sender(k):
            for i in range(PER_TASK):
                text = {"task": k, "i": i}
                await c.send_json(text)
                returned.append((loop.time(), json.dumps(text)))
                await asyncio.sleep(rng.uniform(0, 0.004))

        async def dropper():
            for _ in range(DROPS):
                await asyncio.sleep(rng.uniform(0.02, 0.15))
                while st.open_now != 1:
                    await asyncio.sleep(0.005)
                await asyncio.to_thread(platform.call, ws_routes.drop, platform)

        await asyncio.gather(dropper(), *(sender(k) for k in range(TASKS)))
        while c.connecting or c.ws.closed:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.5)  # the last sends reach the platform
        receiver.cancel()
        with pytest.raises(asyncio.CancelledError):
            await receiver
        return c

    stream = platform.call(start_stream)
    try:
        c = asyncio.run(asyncio.wait_for(main(), 100))
    finally:
        platform.call(stop_stream, stream)

    # One callback run per link, never two links open at once.
    assert len(connects) == len(st.connections) >= DROPS + 1
    assert st.max_open == 1
    links = [link for _, link in connects]
    assert all(link.closed for link in links[:-1]) and not links[-1].closed and c.ws is links[-1]
    # Every send finished; those that returned over the final link arrived.
    assert len(returned) == TASKS * PER_TASK
    final = connects[-1][0]
    late = {text for t, text in returned if t > final}
    assert late <= set(st.connections[-1]["received"])
    assert len(returned) - len(late) > 100  # the drops hit sends under way
    # Nothing arrives twice over one link, and the stream kept flowing in order.
    for conn in st.connections:
        assert len(conn["received"]) == len(set(conn["received"]))
    numbers = [n for _, n in streamed]
    assert numbers == sorted(numbers) and len(numbers) > 100
    assert any(t > final for t, _ in streamed)


def test_an_abandoned_receive_loop_is_collected_with_its_link(platform):
    """A client and its receive task left behind, nobody holding them: the
    cycle collector frees them, and the link's socket is closed."""
    import gc
    import time

    ws = platform.state["ws"]

    async def ignore(message):
        pass

    async def main():
        client = websocket.AsyncWebsocketClient(platform.ws_url + "/machines/m/", ignore, timeout=None)
        await client.connect()
        asyncio.ensure_future(client.recieve())
        await asyncio.sleep(0.05)  # the loop now waits for a message

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main())
        assert ws.open_now == 1
        gc.collect()
        deadline = time.monotonic() + 5
        while ws.open_now and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ws.open_now == 0
    finally:
        loop.close()


def test_a_slow_handler_holds_the_peer_back_by_size(platform):
    """Big messages that the handler cannot keep up with: the client stops
    reading (the peer's sends wait) instead of buffering them all."""
    import time

    ws = platform.state["ws"]
    size, count = 4 << 20, 60  # 240 MiB in all
    got = []

    async def main():
        release = asyncio.Event()

        async def handler(message):
            got.append(len(message))
            await release.wait()

        client = websocket.AsyncWebsocketClient(platform.ws_url + "/machines/m/", handler, timeout=None)
        await client.connect()
        task = asyncio.ensure_future(client.recieve())
        platform.call(ws_routes.flood, platform, count, size)
        # Wait until the platform's sends stall.
        last, still_since = -1, time.monotonic()
        while time.monotonic() - still_since < 0.5:
            await asyncio.sleep(0.05)
            if ws.flooded != last:
                last, still_since = ws.flooded, time.monotonic()
        held = ws.flooded
        release.set()
        while len(got) < count:
            await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await client.ws.close()
        return held

    held = asyncio.run(main())
    # What waits in the client (32 MiB at most) and in the sockets' buffers
    # (the kernel may give a loopback socket 32 MiB more), not everything.
    assert held * size <= 100 << 20
    assert got == [size - 2] * count  # the decoded strings


def test_a_client_used_again_in_a_second_run(platform):
    """The same client on a second event loop (a second asyncio.run): it
    reconnects on the new loop instead of waiting for the old one."""
    ws = platform.state["ws"]
    ws.echo = True
    received = []

    async def handler(message):
        received.append(message)

    client = websocket.AsyncWebsocketClient(platform.ws_url + "/machines/m/", handler, timeout=5,
                                            reconnection_interval=0.05)

    async def arrived(text):
        while text not in ws.received:
            await asyncio.sleep(0.01)

    async def first():
        await client.connect()
        await client.send_json({"run": 1})
        await arrived('{"run": 1}')

    async def second():
        await asyncio.wait_for(client.send_json({"run": 2}), 10)
        task = asyncio.ensure_future(client.recieve())
        await client.send_json({"run": 3})
        while {"run": 3} not in received:  # the echo came back through recieve
            await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await client.ws.close()

    for step in (first, second):  # two loops, one after the other
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(step())
        finally:
            loop.close()
    assert ws.received == ['{"run": 1}', '{"run": 2}', '{"run": 3}']
    assert len(ws.connections) == 2
