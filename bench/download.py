"""download_file_from_url (progress reports on) against `curl -o` on a
512 MiB file from a local server in its own process.

    PYTHONPATH=<build>/stage python3 bench/download.py
The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round.  Last line: ratio = the median over
the rounds of velto time / curl time.
"""
import asyncio
import hashlib
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

import _rounds

SIZE = 512 << 20


class FileServer(asyncio.Protocol):
    """GET <anything> answers the file (206 for "Range: bytes=N-"), sent
    with sendfile; one request per connection."""

    path = None

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        if b"\r\n\r\n" in self.buffer:
            asyncio.ensure_future(self.answer(self.buffer))
            self.buffer = b""

    async def answer(self, head):
        size = os.path.getsize(self.path)
        start = 0
        for line in head.split(b"\r\n")[1:]:
            if line.lower().startswith(b"range: bytes="):
                start = int(line.split(b"=", 1)[1].rstrip(b"-"))
        status = b"206 Partial Content" if start else b"200 OK"
        self.transport.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: " + str(size - start).encode() + b"\r\nConnection: close\r\n\r\n")
        loop = asyncio.get_running_loop()
        with open(self.path, "rb") as f:
            await loop.sendfile(self.transport, f, start, size - start)
        self.transport.close()


def serve(path, port_pipe):
    FileServer.path = path

    async def main():
        server = await asyncio.get_running_loop().create_server(FileServer, "127.0.0.1", 0)
        port_pipe.send(server.sockets[0].getsockname()[1])
        await asyncio.Event().wait()

    asyncio.run(main())


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def main():
    from velto.__internal.utils import http

    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source.bin")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(SIZE >> 20):
                f.write(block[i:] + block[:i])
        expected = sha256(source)
        parent, child = multiprocessing.Pipe()
        server = multiprocessing.Process(target=serve, args=(source, child), daemon=True)
        server.start()
        url = f"http://127.0.0.1:{parent.recv()}/source.bin"
        target = os.path.join(tmp, "target.bin")
        reports = []

        async def send_download_progress(progress, channel_name):
            reports.append(progress)

        remote = {"send_download_progress": send_download_progress, "channel_name": "bench"}

        def velto_once():
            if os.path.exists(target):
                os.remove(target)
            t = time.perf_counter()
            asyncio.run(http.download_file_from_url(url, target, remote, False, SIZE))
            return time.perf_counter() - t

        def curl_once():
            if os.path.exists(target):
                os.remove(target)
            t = time.perf_counter()
            subprocess.run(["curl", "-s", "-o", target, url], check=True)
            return time.perf_counter() - t

        def velto_checked():
            elapsed = velto_once()
            assert sha256(target) == expected, "velto download differs from the source"
            return elapsed

        rounds = _rounds.Rounds()
        try:
            for _ in rounds:
                rounds.run(velto=velto_checked, other=curl_once)
        finally:
            server.kill()
        velto, curl = rounds.median("velto"), rounds.median("other")
        print(f"file: {SIZE >> 20} MiB; velto download_file_from_url (progress reports on) against curl -o")
        rounds.report("velto", "curl")
        print(f"velto: {SIZE / velto / (1 << 20):.0f} MiB/s, {len(reports)} progress reports in all; "
              f"curl: {SIZE / curl / (1 << 20):.0f} MiB/s")
        print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    sys.exit(main())
