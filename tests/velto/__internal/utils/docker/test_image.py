"""Container images: the engine's images through the SDK (a fake engine on a
unix socket) and image loads through the engine's command line (a fake
`docker` first on PATH)."""
import asyncio
import io
import json
import os
import tarfile
import time

import pytest

from probes import alive
from velto.__internal.utils.docker import exceptions, image


def image_file(path, tags):
    """An image file as the engine's own: a tar archive with manifest.json."""
    manifest = json.dumps([{"Config": "config.json", "RepoTags": tags, "Layers": []}]).encode()
    with tarfile.open(path, "w") as tar:
        info = tarfile.TarInfo("manifest.json")
        info.size = len(manifest)
        tar.addfile(info, io.BytesIO(manifest))
    return str(path)


# ------------------------------------------------------------------ names --


@pytest.mark.parametrize("name, is_algorithm, algorithm_name", [
    ("velto/detector:latest", True, "detector"),
    ("velto/detector", True, "detector"),
    ("registry.example/velto/detector:2", True, "velto"),  # the second "/" piece
    ("redis:7", False, None),
    ("", False, None),
])
def test_algorithm_names(name, is_algorithm, algorithm_name):
    assert image.is_an_algorithm(name) is is_algorithm
    if is_algorithm:
        assert image.get_algorithm_name(name) == algorithm_name


class Image:
    def __init__(self, tags):
        self.attrs = {"RepoTags": tags}


@pytest.mark.parametrize("tags, name", [(["velto/a:1", "velto/a:latest"], "velto/a:1"), ([], "")])
def test_get_name_is_the_first_tag(tags, name):
    assert image.get_name(Image(tags)) == name


# ----------------------------------------------------------------- engine --


class TestEngine:
    def test_exists(self, docker_engine):
        docker_engine.add_image(["velto/detector:latest"])
        assert image.exists("velto/detector") is True
        assert image.exists("velto/detector:latest") is True
        assert image.exists("velto/detector:v2") is False
        assert image.exists("velto/segmenter") is False

    def test_listing(self, docker_engine):
        for tags in (["velto/a:latest"], ["redis:7"], ["velto/base:latest"], [], ["velto/b:1", "velto/c:1"],
                     ["velto/a:old"]):
            docker_engine.add_image(tags)
        names = [image.get_name(i) for i in image.get_all_installed()]
        assert names == ["velto/a:latest", "redis:7", "velto/base:latest", "", "velto/b:1", "velto/a:old"]
        assert image.get_all_algorithms_installed() == ["a", "b", "a"]
        assert image.get("velto/b:1").attrs["RepoTags"] == ["velto/b:1", "velto/c:1"]

    def test_errors_of_the_engine_reach_the_caller(self, docker_engine):
        import docker

        with pytest.raises(docker.errors.ImageNotFound):
            image.get("velto/none")

    def test_every_client_is_closed_after_its_call(self, docker_engine, monkeypatch):
        from velto.__internal.utils.docker import client

        opened = []
        real_get = client.get

        def get(**kwargs):
            c = real_get(**kwargs)
            opened.append(c)
            real_close = c.close
            c.closed = False

            def close():
                c.closed = True
                real_close()
            c.close = close
            return c
        monkeypatch.setattr(client, "get", get)
        docker_engine.add_image(["velto/a:latest"])
        image.exists("velto/a")
        image.get_all_installed()
        image.remove_algorithm("a")
        with pytest.raises(exceptions.DockerImageNotFound):
            image.remove_algorithm("a")
        assert len(opened) >= 6 and all(c.closed for c in opened)


class TestRemoveAlgorithm:
    def test_removed(self, docker_engine, capsys):
        docker_engine.add_image(["velto/detector:latest"])
        docker_engine.add_image(["redis:7"])
        assert image.remove_algorithm("detector") is None
        assert [i["RepoTags"] for i in docker_engine.images] == [["redis:7"]]
        assert capsys.readouterr().out.endswith(" detector removed from your system\n")
        assert ("DELETE", "/images/" + docker_engine.images[0]["Id"]) not in docker_engine.requests

    def test_not_installed(self, docker_engine, capsys):
        docker_engine.add_image(["redis:7"])
        with pytest.raises(exceptions.DockerImageNotFound) as e:
            image.remove_algorithm("detector")
        assert str(e.value) == "detector is not installed in your system"
        assert capsys.readouterr().out == ""

    def test_refused_by_the_engine(self, docker_engine, capsys):
        docker_engine.add_image(["velto/detector:latest"])
        docker_engine.remove_error = "conflict: image is being used by running container 4f1c"
        with pytest.raises(exceptions.DockerImageRemovalError) as e:
            image.remove_algorithm("detector")
        message = str(e.value)
        assert message.startswith("couldn't remove detector (") and message.endswith(")")
        assert "image is being used by running container 4f1c" in message
        assert capsys.readouterr().out == ""

    def test_engine_unreachable(self, docker_engine, monkeypatch):
        monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/velto-test.sock")
        with pytest.raises(exceptions.DockerImageRemovalError, match=r"^couldn't remove detector \(.+\)$"):
            image.remove_algorithm("detector")


# ------------------------------------------------------------------- load --


class TestLoad:
    def test_loaded_without_a_shell(self, docker_engine, tmp_path, monkeypatch):
        log = tmp_path / "started.jsonl"
        monkeypatch.setenv("FAKE_PROGRAM_LOG", str(log))
        folder = tmp_path / "a b; $(touch x) 'q'"
        folder.mkdir()
        path = image_file(folder / "detector.img", ["velto/detector:latest"])
        # more output than a pipe holds, on both streams: both are drained
        monkeypatch.setenv("FAKE_DOCKER_NOISE", "300")
        assert asyncio.run(image.load(path)) is None
        assert [json.loads(line) for line in log.read_text().splitlines()] == [["docker", "load", "-i", path]]
        assert image.exists("velto/detector:latest")
        assert os.path.exists(path)  # removing it is the caller's business
        assert not (tmp_path / "x").exists()

    @pytest.mark.parametrize("error, text", [
        ("Error response from daemon: failed to load image: archive/tar: invalid tar header\n", " invalid tar header"),
        ("first: line\nsecond: piece one\r\n and two\n", " piece one\r and two"),
        ("no colon at all\n", "no colon at all"),
        ("", ""),
        ("bad bytes: \xff\n", " \xff"),
    ])
    def test_refused_file(self, docker_engine, tmp_path, monkeypatch, error, text):
        monkeypatch.setenv("FAKE_DOCKER_ERROR", error)
        with pytest.raises(exceptions.DockerImageLoadError) as e:
            asyncio.run(image.load(str(tmp_path / "x.img")))
        assert str(e.value) == text

    def test_not_an_image_file(self, docker_engine, tmp_path):
        path = tmp_path / "x.img"
        path.write_bytes(b"not a tar archive" * 100)
        with pytest.raises(exceptions.DockerImageLoadError) as e:
            asyncio.run(image.load(str(path)))
        assert str(e.value) == " invalid tar header"

    def test_no_engine_command_line(self, tmp_path, monkeypatch):
        monkeypatch.setenv("PATH", str(tmp_path))
        with pytest.raises(FileNotFoundError):
            asyncio.run(image.load(str(tmp_path / "x.img")))

    def test_cancelled_load_kills_the_child(self, docker_engine, tmp_path, monkeypatch):
        pid_file = tmp_path / "pid"
        monkeypatch.setenv("FAKE_DOCKER_PID_FILE", str(pid_file))
        monkeypatch.setenv("FAKE_DOCKER_SLEEP", "60")
        path = image_file(tmp_path / "detector.img", ["velto/detector:latest"])

        async def main():
            task = asyncio.ensure_future(image.load(path))
            while not pid_file.exists():
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(exceptions.DockerImageLoadCancelled) as e:
                await task
            # killed and reaped before the cancellation is reported
            return e.value, not alive(int(pid_file.read_text()))

        started = time.monotonic()
        error, reaped = asyncio.run(main())
        assert str(error) == "algorithm installation cancelled"
        assert not isinstance(error, asyncio.CancelledError)
        assert reaped
        assert time.monotonic() - started < 30
        assert not image.exists("velto/detector")

    def test_output_is_not_kept(self, docker_engine, tmp_path):
        """A load that prints a lot on both streams: only a bounded tail of
        the error output is kept (for the error text), nothing of the
        standard output."""
        import subprocess
        import sys
        import textwrap

        script = textwrap.dedent("""
            import asyncio, resource, sys
            from velto.__internal.utils.docker import exceptions, image

            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            try:
                asyncio.run(image.load(sys.argv[1]))
            except exceptions.DockerImageLoadError as e:
                print(repr(str(e)))
            print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """)
        env = {**os.environ, "FAKE_DOCKER_NOISE": "120000", "FAKE_DOCKER_ERROR": "Error response: no space left\n"}
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.img")], env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        text, grown_mib = done.stdout.splitlines()
        assert text == repr(" no space left")
        assert int(grown_mib) < 60  # 120 MiB went by on each stream
