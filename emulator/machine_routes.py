"""Machine side of the platform emulator: the machine registry, the inference
sessions' status, and what the platform says to a machine over its websocket.

HTTP (API base: platform.base_url; "Authorization: Token ..." required, else 401):
    POST /projects/<key>/machines/register/          {"specifications": ...} -> {"uuid": ...}
    POST /projects/<key>/machines/<uuid>/unregister/  -> {} (404 for an unknown machine)
    GET  /projects/<key>/machines/all/                -> [{"uuid", "specifications"}, ...]
    GET  /projects/<key>/machines/<uuid>/             -> {"uuid", "specifications"} (or 404)
    POST /projects/<project>/inference/sessions/<key>/status/set/   {"status": word}
Every request is also recorded in platform.requests.

    side = machine_side(platform)
    side.machines        uuid -> {"project_key", "specifications"}
    side.statuses        [(project_id, key, status), ...] as posted, in order
    side.answers[path]   = (status, body) answers that path once with it instead

To the machine (from any thread but the emulator's; blocks until written to
every open machine link):
    side.start(args, key=, project_id=, channel=, subfield=, namespace=)
    side.command(command, args, channel=, namespace=)
    side.stop(channel=, namespace=)
    side.send(message)                   any JSON value
What the machine sent:
    side.frames(uuid=None)               every frame, decoded, in arrival order
                                         (only machine `uuid`'s when given)
    side.frames_by_link(uuid=None)       the same, one list per accepted link
    await side.until(predicate)          from the machine's loop: waits until
                                         predicate(side) is true (10 s limit)
    side.wait(predicate)                 the same, blocking the calling thread
"""
import asyncio
import json
import time
import uuid as uuids

from aiohttp import web

from . import ws_routes
from .http_routes import _record
from .keys import PLATFORM

PROTOCOL = {
    "START": "START",
    "STOP": "STOP",
    "OBJECT_DETECTION": "OBJECT_DETECTION",
    "INFERENCE_SESSION": "INFERENCE_SESSION",
}


def _words():
    try:
        from velto.__internal.connectors import constants
    except ImportError:
        return PROTOCOL
    return {k: getattr(constants, k, v) for k, v in PROTOCOL.items()}


class MachineSide:
    def __init__(self, platform):
        self.platform = platform
        self.machines = {}
        self.statuses = []
        self.answers = {}

    # -- to the machine ---------------------------------------------------
    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message)
        self.platform.call(_send_to_machines, self.platform, text)

    def start(self, args, key="session-1", project_id="project-1", channel="channel-1", subfield=None,
              namespace=None, **extra):
        w = _words()
        start_args = {"args": args, "key": key, "project_id": project_id, **extra}
        self.send({"namespace": namespace or w["INFERENCE_SESSION"],
                   "content": {"command": w["START"], "args": start_args,
                               "subfield": subfield or w["OBJECT_DETECTION"]},
                   "channel_name": channel})

    def command(self, command, args=None, channel="channel-1", namespace=None):
        w = _words()
        self.send({"namespace": namespace or w["INFERENCE_SESSION"],
                   "content": {"command": command, "args": {} if args is None else args},
                   "channel_name": channel})

    def stop(self, channel="channel-1", namespace=None):
        w = _words()
        self.send({"namespace": namespace or w["INFERENCE_SESSION"],
                   "content": {"command": w["STOP"], "args": {}}, "channel_name": channel})

    def drop(self):
        """Closes every machine link from the platform's side."""
        self.platform.call(ws_routes.drop, self.platform)

    # -- from the machine -------------------------------------------------
    def frames(self, machine=None):
        if machine is not None:
            return [f for link in self.frames_by_link(machine) for f in link]
        return [_decode(t) for t in list(ws_routes.state(self.platform).received)]

    def frames_by_link(self, machine=None):
        links = list(ws_routes.state(self.platform).connections)
        if machine is not None:
            links = [c for c in links if c["path"] == f"/machines/{machine}/"]
        return [[_decode(t) for t in list(c["received"])] for c in links]

    def links(self):
        return len(ws_routes.state(self.platform).connections)

    async def until(self, predicate, timeout=10.0):
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while not predicate(self):
            if loop.time() > end:
                raise AssertionError(f"the platform did not see it in {timeout} s; frames: {self.frames()}")
            await asyncio.sleep(0.01)

    def wait(self, predicate, timeout=10.0):
        end = time.monotonic() + timeout
        while not predicate(self):
            if time.monotonic() > end:
                raise AssertionError(f"the platform did not see it in {timeout} s; frames: {self.frames()}")
            time.sleep(0.01)


def _decode(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return text


async def _send_to_machines(platform, text):
    links = [ws for ws in list(ws_routes.state(platform).links) if not ws.closed]
    if not links:
        raise RuntimeError("no machine is connected")
    for ws in links:
        await ws.send_str(text)


def machine_side(platform):
    return platform.state["machine_side"]


def _authorized(request):
    value = request.headers.get("Authorization", "")
    return value.startswith("Token ") and len(value) > len("Token ")


async def _json(request):
    body = await request.read()
    _record(request.app[PLATFORM], request, body)
    try:
        return json.loads(body) if body else None
    except ValueError:
        return None


def _handler(fn):
    async def handle(request):
        side = machine_side(request.app[PLATFORM])
        body = await _json(request)
        if not _authorized(request):
            return web.json_response({"detail": "Authentication credentials were not provided."}, status=401)
        fixed = side.answers.pop(request.path, None)
        if fixed is not None:
            status, payload = fixed
            return web.Response(status=status, body=payload, content_type="application/json")
        return fn(side, request, body)
    return handle


def _machine(uuid, record):
    return {"uuid": uuid, "specifications": record["specifications"]}


@_handler
def _register(side, request, body):
    if not isinstance(body, dict) or "specifications" not in body:
        return web.json_response({"detail": "specifications are required"}, status=400)
    uuid = str(uuids.uuid4())
    side.machines[uuid] = {"project_key": request.match_info["key"], "specifications": body["specifications"]}
    return web.json_response({"uuid": uuid, "project_key": request.match_info["key"]})


def _find(side, request):
    record = side.machines.get(request.match_info["uuid"])
    if record is None or record["project_key"] != request.match_info["key"]:
        return None
    return record


@_handler
def _unregister(side, request, body):
    if _find(side, request) is None:
        return web.json_response({"detail": "Not found."}, status=404)
    del side.machines[request.match_info["uuid"]]
    return web.json_response({})


@_handler
def _all(side, request, body):
    key = request.match_info["key"]
    return web.json_response([_machine(u, r) for u, r in side.machines.items() if r["project_key"] == key])


@_handler
def _get(side, request, body):
    record = _find(side, request)
    if record is None:
        return web.json_response({"detail": "Not found."}, status=404)
    return web.json_response(_machine(request.match_info["uuid"], record))


@_handler
def _status(side, request, body):
    status = body.get("status") if isinstance(body, dict) else None
    side.statuses.append((request.match_info["project_id"], request.match_info["key"], status))
    return web.json_response({"status": status})


def setup(app, platform):
    platform.state["machine_side"] = MachineSide(platform)
    app.router.add_post("/projects/{key}/machines/register/", _register)
    app.router.add_get("/projects/{key}/machines/all/", _all)
    app.router.add_post("/projects/{key}/machines/{uuid}/unregister/", _unregister)
    app.router.add_get("/projects/{key}/machines/{uuid}/", _get)
    app.router.add_post("/projects/{project_id}/inference/sessions/{key}/status/set/", _status)
