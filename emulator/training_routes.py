"""Training routes of the platform emulator: the experiment notifications a
training machine posts, and the datasets it downloads.

Experiments, POST /projects/<project>/training/sessions/<key>/experiments/<id>/<event>
with <event> one of "started/", "stopped/", "finished/", "metrics/update/",
"memory/out/".  Each one is recorded in platform.state["experiments"]:

    {"event": "started" | "stopped" | "finished" | "metrics" | "memory",
     "path": ..., "project_id": ..., "key": ..., "experiment_id": ...,
     "headers": {...}, "raw": b"...", "body": decoded JSON or None}

    platform.state["experiment_answers"]["finished"] = 500   # answer status
    events(platform)                 # the recorded list (a copy)
    metrics_records(platform)        # every record of every metrics post, in order
    wait_for(platform, predicate, timeout)   # from any thread but the emulator's

Datasets, GET /projects/<project>/datasets/<name>/ answers
{"name": name, "files": [{"name", "url", "size"}, ...]} for a dataset added with

    add_dataset(platform, project_id, name, {"part-0.zip": bytes, ...})

The archives come from detection_dataset() and ocr_dataset(): small
grey-level images (binary PGM) with an "annotations.json" that lists, per
image, its objects (class and [x, y, width, height] box) or its text.
"""
import io
import json
import threading
import time
import zipfile

import numpy as np
from aiohttp import web

from .http_routes import add_file
from .keys import PLATFORM

EVENTS = {
    "started/": "started",
    "stopped/": "stopped",
    "finished/": "finished",
    "metrics/update/": "metrics",
    "memory/out/": "memory",
}


def _condition(platform):
    return platform.state["experiments_changed"]


def events(platform, event=None):
    with _condition(platform):
        found = list(platform.state["experiments"])
    return [e for e in found if event is None or e["event"] == event]


def metrics_records(platform):
    """Every metrics record that reached the platform, in arrival order."""
    records = []
    for e in events(platform, "metrics"):
        records.extend(e["body"]["content"]["data"]["content"])
    return records


def wait_for(platform, predicate, timeout=10):
    """Blocks until predicate(events(platform)) is true; returns the events."""
    deadline = time.monotonic() + timeout
    cond = _condition(platform)
    with cond:
        while True:
            found = list(platform.state["experiments"])
            if predicate(found):
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the platform did not see it; events so far: {[e['event'] for e in found]}")
            cond.wait(left)


async def _experiment(request):
    platform = request.app[PLATFORM]
    raw = await request.read()
    try:
        body = json.loads(raw) if raw else None
    except ValueError:
        body = None
    info = request.match_info
    event = EVENTS.get(info["event"])
    if event is None:
        return web.json_response({"detail": "not found"}, status=404)
    record = {
        "event": event,
        "path": request.path,
        "project_id": info["project_id"],
        "key": info["key"],
        "experiment_id": info["experiment_id"],
        "headers": dict(request.headers),
        "raw": raw,
        "body": body,
    }
    cond = _condition(platform)
    with cond:
        platform.state["experiments"].append(record)
        cond.notify_all()
    status = platform.state["experiment_answers"].get(event, 200)
    return web.json_response({"detail": "recorded"} if status < 400 else {"detail": "refused"}, status=status)


# -------------------------------------------------------------- datasets --

def add_dataset(platform, project_id, name, files):
    """Serves the dataset `name` of `project_id` made of `files` (file name ->
    bytes); returns its description as the platform answers it."""
    listed = []
    for file_name, data in files.items():
        url = add_file(platform, f"datasets-{project_id}-{name}-{file_name}", data)
        listed.append({"name": file_name, "url": url, "size": len(data)})
    description = {"name": name, "files": listed}
    platform.state["datasets"][(str(project_id), name)] = description
    return description


async def _dataset(request):
    platform = request.app[PLATFORM]
    platform.requests.append({"method": request.method, "path": request.path, "query": [],
                              "headers": list(request.headers.items()), "body": b""})
    info = request.match_info
    description = platform.state["datasets"].get((info["project_id"], info["name"]))
    if description is None:
        return web.json_response({"detail": "not found"}, status=404)
    return web.json_response(description)


def pgm(image):
    """A grey-level image (2-D uint8 array) as binary PGM bytes."""
    image = np.asarray(image, dtype=np.uint8)
    height, width = image.shape
    return b"P5\n%d %d\n255\n" % (width, height) + image.tobytes()


def zip_bytes(entries):
    """A zip archive (deflated) of the mapping name -> bytes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def detection_dataset(count=24, size=32, seed=0, parts=2):
    """Archives of `count` images, each with one bright square or wide
    rectangle on a dark noisy ground.  Returns {file name: zip bytes}; the
    annotations travel in the first archive."""
    rng = np.random.default_rng(seed)
    images, entries = [], [dict() for _ in range(parts)]
    for i in range(count):
        image = rng.integers(0, 40, (size, size)).astype(np.uint8)
        cls = "square" if i % 2 == 0 else "bar"
        w = int(rng.integers(6, 12))
        h = w if cls == "square" else max(2, w // 3)
        x = int(rng.integers(0, size - w))
        y = int(rng.integers(0, size - h))
        image[y:y + h, x:x + w] = rng.integers(200, 256, (h, w))
        file_name = f"images/{i:04d}.pgm"
        entries[i % parts][file_name] = pgm(image)
        images.append({"file": file_name, "width": size, "height": size,
                       "objects": [{"class": cls, "box": [x, y, w, h]}]})
    entries[0]["annotations.json"] = json.dumps({"classes": ["square", "bar"], "images": images}).encode()
    return {f"part-{n}.zip": zip_bytes(e) for n, e in enumerate(entries)}


GLYPHS = {
    "I": ["..#..", "..#..", "..#..", "..#..", "..#.."],
    "L": ["#....", "#....", "#....", "#....", "#####"],
    "T": ["#####", "..#..", "..#..", "..#..", "..#.."],
    "O": [".###.", "#...#", "#...#", "#...#", ".###."],
    "X": ["#...#", ".#.#.", "..#..", ".#.#.", "#...#"],
}


def ocr_dataset(count=30, seed=0, parts=1):
    """Archives of `count` images of one printed letter each, slightly
    shifted and noisy, with its text."""
    rng = np.random.default_rng(seed)
    letters = sorted(GLYPHS)
    images, entries = [], [dict() for _ in range(parts)]
    for i in range(count):
        letter = letters[i % len(letters)]
        glyph = np.array([[c == "#" for c in row] for row in GLYPHS[letter]], dtype=np.uint8) * 230
        image = rng.integers(0, 30, (12, 12)).astype(np.uint8)
        dy, dx = (int(v) for v in rng.integers(0, 4, 2))
        image[3 + dy - 1:3 + dy + 4, 3 + dx - 1:3 + dx + 4] |= glyph
        file_name = f"images/{i:04d}.pgm"
        entries[i % parts][file_name] = pgm(image)
        images.append({"file": file_name, "width": 12, "height": 12, "text": letter})
    entries[0]["annotations.json"] = json.dumps({"images": images}).encode()
    return {f"part-{n}.zip": zip_bytes(e) for n, e in enumerate(entries)}


def setup(app, platform):
    platform.state.setdefault("experiments", [])
    platform.state.setdefault("experiment_answers", {})
    platform.state.setdefault("experiments_changed", threading.Condition())
    platform.state.setdefault("datasets", {})
    base = "/projects/{project_id}/training/sessions/{key}/experiments/{experiment_id}/"
    app.router.add_post(base + "{event:.+/}", _experiment)
    app.router.add_get("/projects/{project_id}/datasets/{name}/", _dataset)
