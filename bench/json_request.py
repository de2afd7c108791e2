"""2,000 HttpRequest(...).post() calls against the same 2,000 requests made
with urllib3 (one PoolManager per request, as HttpRequest has one pool per
object), to a local server in its own process.

    PYTHONPATH=<build>/stage python3 bench/json_request.py
The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round.  Last line: ratio = the median over
the rounds of velto time / urllib3 time.
"""
import asyncio
import json
import multiprocessing
import sys
import time

import _rounds

COUNT = 2000
ANSWER = b'{"status": "ok", "id": 12345}'
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(ANSWER)).encode() + b"\r\n\r\n" + ANSWER)


class JsonServer(asyncio.Protocol):
    """Answers every request (body read by Content-Length) with one small
    JSON document; keeps the connection open."""

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in self.buffer[:end].split(b"\r\n")[1:]:
                if line[:15].lower() == b"content-length:":
                    length = int(line[15:])
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            self.transport.write(RESPONSE)


def serve(port_pipe):
    async def main():
        server = await asyncio.get_running_loop().create_server(JsonServer, "127.0.0.1", 0, backlog=1024)
        port_pipe.send(server.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


def main():
    import urllib3

    from velto.__internal.utils import http

    parent, child = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(child,), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{parent.recv()}/api/machines/status/"
    payload = {"machine": "3f2a", "status": "RUNNING", "metrics": {"loss": 0.125, "epoch": 3}}
    headers = {"X-Client": "bench"}
    try:
        def velto():
            for _ in range(COUNT):
                status, data = http.HttpRequest(url, headers, data=payload, retry=True).post()
                assert status == 200 and data["status"] == "ok"

        def with_urllib3():
            body = json.dumps(payload).encode()
            for _ in range(COUNT):
                pool = urllib3.PoolManager()
                r = pool.request("POST", url, body=body, headers={"Content-Type": "application/json", **headers})
                assert r.status == 200 and json.loads(r.data.decode())["status"] == "ok"

        def timed(fn):
            t = time.perf_counter()
            fn()
            return time.perf_counter() - t

        velto()  # warm-up of both
        with_urllib3()
        rounds = _rounds.Rounds()
        for _ in rounds:
            rounds.run(velto=lambda: timed(velto), other=lambda: timed(with_urllib3))
    finally:
        server.kill()
    print(f"{COUNT} POST requests a round, each through a new client; us a request")
    rounds.report("velto HttpRequest.post", "urllib3 PoolManager", unit=1e6 / COUNT, unit_name="us", digits=0)
    print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    sys.exit(main())
