"""Downloads and the websocket client across os.fork(), as in a task queue's
forked worker processes: both processes keep working and exit cleanly."""
import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))

SCRIPT = textwrap.dedent(
    """
    import asyncio, hashlib, os, sys, tempfile, time
    sys.path.insert(0, {root!r})
    from emulator import Platform, ws_routes
    from emulator.http_routes import add_file
    from velto.__internal.utils import http, websocket

    DATA = os.urandom(3_000_000)
    folder = tempfile.mkdtemp()

    async def ignore(message):
        pass

    with Platform() as platform:
        url = add_file(platform, "f", DATA)
        ws = platform.state["ws"]

        async def download(tag):
            path = os.path.join(folder, tag)
            await http.download_file_from_url(url, path, with_progress_bar=False)
            with open(path, "rb") as f:
                return f.read() == DATA

        async def talk(client, tag):
            # The emulator echoes every text: the answer proves the round trip
            # (in the child too, where the emulator's records are a copy).
            await client.send_json({{"from": tag}})
            while True:
                text = await asyncio.wait_for(client.ws.recv(), 10)
                if tag in text:
                    return True

        def new_client():
            return websocket.AsyncWebsocketClient(platform.ws_url + "/machines/m/", ignore, timeout=5,
                                                  reconnection_interval=0.1)

        ws.echo = True
        # The parent: a download done, a link open on its loop (the I/O
        # thread running), a download interrupted half-way.
        loop = asyncio.new_event_loop()
        parent_client = new_client()
        assert loop.run_until_complete(download("p1"))
        loop.run_until_complete(parent_client.connect())
        assert loop.run_until_complete(talk(parent_client, "parent-before"))
        slow = add_file(platform, "slow", DATA, stall_at=1_000_000)
        partial = loop.create_task(http.download_file_from_url(slow, os.path.join(folder, "slow"), with_progress_bar=False))
        loop.run_until_complete(asyncio.sleep(0.3))

        pid = os.fork()
        if pid == 0:
            async def child():
                client = new_client()
                await client.connect()
                ok = await talk(client, "child")
                ok = ok and await download("c1")
                await client.ws.close()
                return ok
            try:
                ok = asyncio.run(child()) and asyncio.run(download("c2"))
                print("child", ok, flush=True)
            finally:
                os._exit(0)  # a task-queue worker leaves the same way

        ok = loop.run_until_complete(talk(parent_client, "parent-after"))
        ok = ok and loop.run_until_complete(download("p2"))
        _, status = os.waitpid(pid, 0)
        # The parent's link was left alone by the child: one link from the
        # parent and one from the child, never more.
        print("parent", ok, os.waitstatus_to_exitcode(status), len(ws.connections), flush=True)
        partial.cancel()
        loop.run_until_complete(asyncio.gather(partial, return_exceptions=True))
        loop.run_until_complete(parent_client.ws.close())
        loop.close()
    """
).format(root=ROOT)


def test_downloads_and_a_websocket_link_in_both_processes_after_a_fork():
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = sorted(line for line in proc.stdout.splitlines() if line.startswith(("child", "parent")))
    assert lines == ["child True", "parent True 0 2"], proc.stdout + proc.stderr[-3000:]
