"""A local stand-in for the velto platform: HTTP API, file downloads and the
machine websocket, served by aiohttp on 127.0.0.1 from a background thread.

    with Platform() as platform:          # or Platform(tls=True)
        platform.base_url                 # http://127.0.0.1:<port>
        platform.ws_url                   # ws://127.0.0.1:<port>
        platform.requests                 # what the server received

Each feature area registers its routes from its own module (auth_routes,
http_routes, ws_routes); they share the recorded requests and the `state` dictionary.
"""
import asyncio
import threading

from aiohttp import web

from . import auth_routes, http_routes, ws_routes
from . import machine_routes
from . import algorithm_routes
from . import training_routes
from .keys import PLATFORM


def _test_certificate():
    """A server TLS context for 127.0.0.1/localhost and the path of its CA."""
    import os
    import ssl
    import tempfile

    import trustme

    ca = trustme.CA()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
    fd, path = tempfile.mkstemp(prefix="velto-test-ca-", suffix=".pem")
    os.close(fd)
    ca.cert_pem.write_to_path(path)
    return context, path


class Platform:
    def __init__(self, tls=False, ssl_context=None, host="127.0.0.1", port=0):
        self.host = host
        self.port = port
        self.tls = tls
        self.ssl_context = ssl_context
        self.ca_file = None
        if tls and ssl_context is None:
            self.ssl_context, self.ca_file = _test_certificate()
        self.requests = []      # one dict per HTTP request received
        self.state = {}         # free-form shared state for route modules
        self.loop = None
        self._thread = None
        self._runner = None
        self._ready = threading.Event()
        self._error = None

    # -- addresses -------------------------------------------------------
    @property
    def base_url(self):
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}"

    @property
    def ws_url(self):
        return f"{'wss' if self.tls else 'ws'}://{self.host}:{self.port}"

    # -- life ------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, name="platform-emulator", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self._error is not None:
            raise self._error
        return self

    def stop(self):
        if self.loop is None:
            return
        fut = asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop)
        try:
            fut.result(10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
            self.loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def call(self, fn, *args):
        """Runs fn(*args) on the emulator's loop and returns its result."""
        async def run():
            r = fn(*args)
            if asyncio.iscoroutine(r):
                r = await r
            return r
        return asyncio.run_coroutine_threadsafe(run(), self.loop).result(10)

    # -- internals -------------------------------------------------------
    def make_app(self):
        app = web.Application(client_max_size=1 << 30)
        app[PLATFORM] = self
        auth_routes.setup(app, self)
        http_routes.setup(app, self)
        ws_routes.setup(app, self)
        machine_routes.setup(app, self)
        algorithm_routes.setup(app, self)
        training_routes.setup(app, self)
        return app

    def _run(self):
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self._startup())
        except BaseException as e:  # reported to start()
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        self.loop.run_forever()
        self.loop.close()

    async def _startup(self):
        self._runner = web.AppRunner(self.make_app(), handle_signals=False, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port, ssl_context=self.ssl_context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def _shutdown(self):
        await ws_routes.close_all(self)
        await self._runner.cleanup()
