"""HTTP routes of the platform emulator: a JSON API that records what it
receives, file downloads with scripted faults, and a file-sharing endpoint
with its confirmation cookie.

JSON API, any method on /api/<anything>:
    platform.state["answers"]["/api/x"] = (status, body_bytes)   # default 200 {"ok": true}
    platform.state["stalls"]["/api/x"] = n    # send the first n bytes of the body, then hang

Files, GET /files/<name>  (see add_file):
    data          the file's bytes
    status        answer this status with a small text body instead
    cuts          byte offsets; each request takes the first one left and
                  drops the connection once the body reaches it
    stall_at      stop sending at this offset and hang until the client leaves
    no_length     send no Content-Length (chunked body)
    ignore_range  answer every request with 200 and the whole file
    range_from    answer a ranged request with 206 from this offset, whatever was asked
    chunk_delay   seconds to wait between chunks of chunk_size bytes
    delay_until   apply chunk_delay only below this offset
    chunk_size    bytes per write (default 64 KiB)
    etag          the ETag header of every answer
    last_modified the Last-Modified header of every answer
    then          options (data, etag, ...) that replace these once a cut
                  dropped a connection: the file changed meanwhile
A "Range: bytes=N-" request gets 206 with the rest, or 416 past the end; with
an "If-Range" unlike the file's ETag (or Last-Modified), the whole file.

File sharing, GET /u/0/uc?export=download&id=<id>[&confirm=<token>]:
    platform.state["drive"] = {"files": {id: bytes}, "token": "abc", "" or None,
                               "cookies": [(name, value), ...],  # set before the warning cookie
                               "drop_confirm": True}  # drop the confirmed request unanswered
    A token sets the "download_warning..." cookie and answers a warning page
    (the file comes with the matching "confirm"); an empty token sets an empty
    cookie and answers the file; None sets no cookie and answers the file.
"""
import asyncio

from aiohttp import web

from .keys import PLATFORM

CHUNK = 64 * 1024


def add_file(platform, name, data, **options):
    """Serves `data` at /files/<name> with the given options; returns its URL."""
    spec = dict(options)
    spec["data"] = data
    if "cuts" in spec:
        spec["cuts"] = list(spec["cuts"])
    platform.state.setdefault("files", {})[name] = spec
    return f"{platform.base_url}/files/{name}"


def _record(platform, request, body=b""):
    platform.requests.append({
        "method": request.method,
        "path": request.path,
        "query": list(request.query.items()),
        "headers": list(request.headers.items()),
        "body": body,
    })


async def _api(request):
    platform = request.app[PLATFORM]
    body = await request.read()
    _record(platform, request, body)
    status, payload = platform.state.get("answers", {}).get(request.path, (200, b'{"ok": true}'))
    stall = platform.state.get("stalls", {}).get(request.path)
    if stall is not None:
        response = web.StreamResponse(status=status)
        response.content_type = "application/json"
        response.content_length = len(payload)
        await response.prepare(request)
        await response.write(payload[:stall])
        await asyncio.sleep(3600)
    return web.Response(status=status, body=payload, content_type="application/json")


def _requested_start(request):
    value = request.headers.get("Range", "")
    if not value.startswith("bytes=") or not value.endswith("-"):
        return None
    try:
        return int(value[len("bytes="):-1])
    except ValueError:
        return None


async def _file(request):
    platform = request.app[PLATFORM]
    _record(platform, request)
    spec = platform.state.get("files", {}).get(request.match_info["name"])
    if spec is None:
        return web.Response(status=404, text="no such file")
    if spec.get("status"):
        return web.Response(status=spec["status"], text=f"error {spec['status']}")
    data = spec["data"]
    size = len(data)
    start = None if spec.get("ignore_range") else _requested_start(request)
    if_range = request.headers.get("If-Range")
    if if_range is not None and if_range not in (spec.get("etag"), spec.get("last_modified")):
        start = None  # the file changed since the part the client holds
    if start is not None and spec.get("range_from") is not None:
        start = spec["range_from"]
    if start is not None and start >= size:
        return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
    response = web.StreamResponse(status=200 if start is None else 206)
    for header, key in (("ETag", "etag"), ("Last-Modified", "last_modified")):
        if spec.get(key):
            response.headers[header] = spec[key]
    if start is not None:
        response.headers["Content-Range"] = f"bytes {start}-{size - 1}/{size}"
    start = start or 0
    response.content_type = "application/octet-stream"
    if not spec.get("no_length"):
        response.content_length = size - start
    cuts = spec.get("cuts") or []
    cut = cuts.pop(0) if cuts else None
    stall_at = spec.get("stall_at")
    chunk_size = spec.get("chunk_size", CHUNK)
    delay = spec.get("chunk_delay", 0)
    delay_until = spec.get("delay_until")
    await response.prepare(request)
    pos = start
    while pos < size:
        end = min(size, pos + chunk_size)
        for limit in (cut, stall_at):
            if limit is not None and pos < limit < end:
                end = limit
        if end > pos:
            await response.write(data[pos:end])
            pos = end
            spec["sent"] = pos  # how far the server got (flow-control checks)
        if cut is not None and pos >= cut:
            # Every byte before the cut reaches the client (an abort drops
            # what the transport still buffers), then the connection drops.
            transport = request.transport
            while transport is not None and not transport.is_closing() and transport.get_write_buffer_size():
                await asyncio.sleep(0.001)
            if transport is not None:
                transport.abort()
            spec.update(spec.pop("then", {}))
            return response
        if stall_at is not None and pos >= stall_at:
            await asyncio.sleep(3600)
        if delay and (delay_until is None or pos < delay_until):
            await asyncio.sleep(delay)
    await response.write_eof()
    return response


async def _drive(request):
    platform = request.app[PLATFORM]
    _record(platform, request)
    drive = platform.state.get("drive", {})
    data = drive.get("files", {}).get(request.query.get("id"))
    if data is None or request.query.get("export") != "download":
        return web.Response(status=404, text="not found")
    token = drive.get("token")
    confirm = request.query.get("confirm")
    warning_cookie = "download_warning_13058876669334088843_1ySZa"
    if confirm is None and token is not None:
        # An empty token comes with the file itself; any other with a warning page.
        if token:
            response = web.Response(status=200, text="<html>this file is too large to scan</html>",
                                    content_type="text/html")
        else:
            response = web.Response(status=200, body=data, content_type="application/octet-stream")
        for name, value in drive.get("cookies", []) + [(warning_cookie, token)]:
            response.headers.add("Set-Cookie", f"{name}={value}; Path=/")
        return response
    if confirm is not None and drive.get("drop_confirm"):
        request.transport.abort()
        return web.Response()
    if confirm is not None and confirm != token:
        return web.Response(status=403, text="bad token")
    return web.Response(status=200, body=data, content_type="application/octet-stream")


def setup(app, platform):
    platform.state.setdefault("answers", {})
    platform.state.setdefault("stalls", {})
    platform.state.setdefault("files", {})
    app.router.add_route("*", "/api/{tail:.*}", _api)
    app.router.add_get("/files/{name}", _file)
    app.router.add_get("/u/0/uc", _drive)
