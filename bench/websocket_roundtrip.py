"""Request/reply round trips over a local websocket: velto's AsyncWebsocketClient
(send_json + recieve with a message handler) against the same loop written
directly on the `websockets` library.  The echo server runs in its own
process on 127.0.0.1.

    python3 bench/websocket_roundtrip.py [N]        (default 5000 a run)

The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round.  The last line is `ratio: <velto time
/ websockets time>`, the median over the rounds.
"""
import asyncio
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

import _paths  # noqa: F401
import _rounds

os.environ.setdefault("VELTO_HOME", tempfile.mkdtemp(prefix="velto-bench-"))

N = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
REQUEST = {"namespace": "inference", "content": {"command": "DETECT_IMAGE", "args": {"id": 0, "threshold": 0.5}},
           "channel_name": "specific.abc123"}

SERVER = r"""
import asyncio, sys
from websockets.asyncio.server import serve

async def echo(ws):
    async for message in ws:
        await ws.send(message)

async def main():
    async with serve(echo, "127.0.0.1", 0, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
"""


def next_request(data):
    req = dict(REQUEST)
    req["content"] = dict(data["content"], args={"id": data["content"]["args"]["id"] + 1, "threshold": 0.5})
    return req


async def run_velto(uri, n):
    from velto.__internal.utils import websocket

    done = asyncio.Event()
    count = 0

    async def handler(data):
        nonlocal count
        count += 1
        if count < n:
            await client.send_json(next_request(data))
        else:
            done.set()

    client = websocket.AsyncWebsocketClient(uri, handler)
    with contextlib.redirect_stdout(io.StringIO()):
        await client.connect()
    receiver = asyncio.ensure_future(client.recieve())
    start = time.perf_counter()
    await client.send_json(REQUEST)
    await done.wait()
    elapsed = time.perf_counter() - start
    receiver.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await receiver
    with contextlib.redirect_stdout(io.StringIO()):
        await client.ws.close()
    return elapsed


async def run_websockets(uri, n):
    from websockets.asyncio.client import connect

    count = 0
    async with connect(uri, ping_interval=None) as ws:
        async def handler(data):
            nonlocal count
            count += 1
            if count < n:
                await ws.send(json.dumps(next_request(data)))

        start = time.perf_counter()
        await ws.send(json.dumps(REQUEST))
        while count < n:
            message = await asyncio.wait_for(ws.recv(), 300)
            await handler(json.loads(message))
        return time.perf_counter() - start


def main():
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        uri = f"ws://127.0.0.1:{port}/machines/bench/"
        # A short warm-up of each, then the measured rounds.
        asyncio.run(run_velto(uri, 500))
        asyncio.run(run_websockets(uri, 500))
        rounds = _rounds.Rounds()
        for _ in rounds:
            rounds.run(velto=lambda: asyncio.run(run_velto(uri, N)),
                       other=lambda: asyncio.run(run_websockets(uri, N)))
    finally:
        server.terminate()
        server.wait()
    print(f"round trips: {N} a run; us per round trip")
    rounds.report("velto", "websockets (Python)", unit=1e6 / N, unit_name="us", digits=1)
    print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    main()
