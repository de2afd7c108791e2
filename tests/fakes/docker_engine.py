"""A fake container engine for the tests: the few HTTP calls of the engine's
API that the `docker` SDK makes for image listing, look-up and removal,
served on a unix socket (DOCKER_HOST=unix://...).  No real engine is ever
reached.

    engine = FakeDockerEngine().start()
    engine.env            # {"DOCKER_HOST": ..., "FAKE_DOCKER_STATE": ...}
    engine.add_image(["velto/detector:latest"])
    engine.images         # [{"Id": ..., "RepoTags": [...]}, ...]
    engine.remove_error = "conflict: unable to remove repository reference"
    engine.requests       # [(method, path), ...] as received
    engine.stop()

The image list lives in a JSON state file that the fake `docker` command
line (tests/fakes/docker) also writes when it loads an image file.
"""
import hashlib
import json
import os
import re
import shutil
import socketserver
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

API_VERSION = "1.44"


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def _matches(reference, tags):
    """The engine's "reference" filter: a name with a tag matches that tag,
    a name without one matches every tag of the repository."""
    last = reference.rsplit("/", 1)[-1]
    if ":" in last:
        return reference in tags
    return any(t.rsplit(":", 1)[0] == reference for t in tags)


class FakeDockerEngine:
    def __init__(self):
        # unix socket paths are short: keep the folder near the root
        self.folder = tempfile.mkdtemp(prefix="velto-engine-")
        self.socket_path = os.path.join(self.folder, "docker.sock")
        self.state_path = os.path.join(self.folder, "engine.json")
        self.remove_error = None
        self.requests = []
        self._server = None
        self._write({"images": []})

    # -- state ------------------------------------------------------------
    def _read(self):
        with open(self.state_path) as f:
            return json.load(f)

    def _write(self, state):
        with open(self.state_path + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(self.state_path + ".tmp", self.state_path)

    @property
    def images(self):
        return self._read()["images"]

    def add_image(self, tags, image_id=None):
        state = self._read()
        image_id = image_id or "sha256:" + hashlib.sha256(json.dumps(tags).encode()).hexdigest()
        state["images"].append({"Id": image_id, "RepoTags": list(tags)})
        self._write(state)
        return image_id

    @property
    def env(self):
        return {"DOCKER_HOST": "unix://" + self.socket_path, "FAKE_DOCKER_STATE": self.state_path}

    # -- life -------------------------------------------------------------
    def start(self):
        engine = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def address_string(self):
                return "unix"

            def _send(self, status, body, content_type="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Api-Version", API_VERSION)
                self.end_headers()
                self.wfile.write(data)

            def _route(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                url = urllib.parse.urlsplit(self.path)
                path = re.sub(r"^/v[0-9.]+(?=/)", "", url.path)
                query = urllib.parse.parse_qs(url.query)
                engine.requests.append((method, path))
                state = engine._read()
                images = state["images"]
                if method == "GET" and path == "/_ping":
                    return self._send(200, b"OK", "text/plain")
                if method == "GET" and path == "/version":
                    return self._send(200, {"ApiVersion": API_VERSION, "MinAPIVersion": "1.24",
                                            "Version": "25.0.0", "Os": "linux", "Arch": "amd64"})
                if method == "GET" and path == "/images/json":
                    filters = json.loads(query.get("filters", ["{}"])[0])
                    references = filters.get("reference", [])
                    if isinstance(references, dict):
                        references = [r for r, on in references.items() if on]
                    found = [i for i in images if all(_matches(r, i["RepoTags"]) for r in references)]
                    return self._send(200, [{"Id": i["Id"], "RepoTags": i["RepoTags"], "Created": 0,
                                             "Size": 0, "Labels": None} for i in found])
                m = re.fullmatch(r"/images/(.+?)(/json)?", path)
                if m:
                    name = urllib.parse.unquote_plus(m.group(1))
                    image = engine._find(images, name)
                    if image is None:
                        return self._send(404, {"message": f"No such image: {name}"})
                    if method == "GET" and m.group(2):
                        return self._send(200, {"Id": image["Id"], "RepoTags": image["RepoTags"],
                                                "Config": {}, "Size": 0})
                    if method == "DELETE" and not m.group(2):
                        if engine.remove_error:
                            return self._send(409, {"message": engine.remove_error})
                        state["images"] = [i for i in images if i["Id"] != image["Id"]]
                        engine._write(state)
                        return self._send(200, [{"Untagged": t} for t in image["RepoTags"]]
                                          + [{"Deleted": image["Id"]}])
                return self._send(404, {"message": f"page not found: {method} {path}"})

            def do_GET(self):
                self._route("GET")

            def do_DELETE(self):
                self._route("DELETE")

            def do_HEAD(self):
                self._route("HEAD")

        self._server = _Server(self.socket_path, Handler)
        threading.Thread(target=self._server.serve_forever, args=(0.05,), name="fake-docker-engine", daemon=True).start()
        return self

    @staticmethod
    def _find(images, name):
        for image in images:
            if name in (image["Id"], image["Id"].split(":", 1)[-1]):
                return image
        for image in images:
            if name in image["RepoTags"] or name + ":latest" in image["RepoTags"]:
                return image
        return None

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        shutil.rmtree(self.folder, ignore_errors=True)
