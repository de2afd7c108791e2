"""Algorithm records of the platform emulator: the code, container-image and
weight records that installation fetches, with their files served by the
file routes (Range, cuts and stalls included).

    add_algorithm(platform, "detector", code=zip_bytes, image=tar_bytes,
                  weights={("default", "coco", "default", "best"): (data, ["cat", "dog"])},
                  file_options={"code.zip": {"cuts": [1000]}})

Routes (an "Authorization: Token ..." header is required, else 401):
    GET /algorithms/<name>/code/
    GET /algorithms/<name>/container/
    GET /algorithms/<name>/versions/<version>/weights/?dataset=&experiment=&weight_type=[&project_key=]
Each answers 404 when the record is missing.  Every request is recorded in
platform.requests like the other routes'.
"""
from aiohttp import web

from .http_routes import _record, add_file
from .keys import PLATFORM


def add_algorithm(platform, name, *, field="computer-vision", subfield="object-detection", label_format="yolo",
                  code=None, image=None, image_name=None, image_size=None, weights=None, file_options=None):
    """Registers an algorithm and serves its files; returns its records."""
    options = file_options or {}
    records = platform.state.setdefault("algorithms", {}).setdefault(name, {"weights": {}})
    base = {"algorithm_name": name, "field_path_name": field, "subfield_path_name": subfield,
            "label_format": label_format}
    if code is not None:
        url = add_file(platform, f"{name}-code.zip", code, **options.get("code.zip", {}))
        records["code"] = {**base, "code_zip_url": url}
    if image is not None:
        url = add_file(platform, f"{name}.img", image, **options.get("image", {}))
        records["container"] = {**base, "image_name": image_name or f"velto/{name}",
                                "image_size": len(image) if image_size is None else image_size,
                                "image_file_url": url}
    for (version, dataset, experiment, weight_type), (data, classes) in (weights or {}).items():
        file_name = f"{name}-{version}-{dataset}-{experiment}-{weight_type}"
        url = add_file(platform, file_name, data, **options.get(file_name, {}))
        records["weights"][(version, dataset, experiment, weight_type)] = {
            "file_url": url, "size": len(data), "classes": classes}
    return records


def _authorized(request):
    return request.headers.get("Authorization", "").startswith("Token ")


def _answer(request, find):
    platform = request.app[PLATFORM]
    _record(platform, request)
    if not _authorized(request):
        return web.json_response({"detail": "Authentication credentials were not provided."}, status=401)
    records = platform.state.get("algorithms", {}).get(request.match_info["name"])
    record = find(records) if records is not None else None
    if record is None:
        return web.json_response({"detail": "Not found."}, status=404)
    return web.json_response(record)


async def _code(request):
    return _answer(request, lambda r: r.get("code"))


async def _container(request):
    return _answer(request, lambda r: r.get("container"))


async def _weights(request):
    q = request.query
    key = (request.match_info["version"], q.get("dataset"), q.get("experiment"), q.get("weight_type"))
    return _answer(request, lambda r: r["weights"].get(key))


def setup(app, platform):
    platform.state.setdefault("algorithms", {})
    app.router.add_get("/algorithms/{name}/code/", _code)
    app.router.add_get("/algorithms/{name}/container/", _container)
    app.router.add_get("/algorithms/{name}/versions/{version:[^/]*}/weights/", _weights)
