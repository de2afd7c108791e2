"""The algorithm installer: raw-code and container installations from the
command line and for a session, the endings (success, cancellation at each
wait point, image-load error, other errors), the records it saves, and the
module's other entries.  Against the local platform emulator, the fake
container engine and the fake `docker` command line."""
import asyncio
import json
import os
import subprocess
import sys
import time
import types

import pytest
import yaml

from emulator.algorithm_routes import add_algorithm
from installation_kit import TICK, Remote, console, file_requests, hidden_entries, image_bytes, said, zip_bytes
from probes import alive
from velto.__internal.controllers.algorithm import setup
from velto.__internal.data.persistance import algorithms
from velto.__internal.utils import system
from velto.__internal.utils.other import DictionaryObject

CODE = {"main.py": b"print('detector')\n", "model/__init__.py": b"", "model/net.py": b"LAYERS = 3\n" * 500}
BEST = os.urandom(150_000)
LAST = os.urandom(90_000)
LOGIN = ("authentication credentials were not provided. Please login first. (if you don't have an account, create "
         "one at https://app.velto.ai/sign-up)\n\n    Usage: velto login\n")


def detector(platform, **options):
    return add_algorithm(
        platform, "detector", code=zip_bytes(CODE), image=image_bytes(["velto/detector:latest"]),
        weights={("default", "coco", "default", "best"): (BEST, ["cat", "dog"]),
                 ("default", "coco", "exp1", "last"): (LAST, ["cat", "dog", "bird"]),
                 ("v2", "coco", "default", "best"): (BEST, ["v2"]),
                 ("", "coco", "default", "best"): (BEST, ["unversioned"])},
        **options)


def cli_args(name="detector", version=None, weights=None):
    return types.SimpleNamespace(algorithm_name=name, version=version, weights=weights)


async def installed(args, remote=None, retry=False, zip_weights=False, on_start=None):
    """Runs one installer to its end, polling as a session does (faster)."""
    installer = setup.AlgorithmInstaller(args, remote, retry, zip_weights)
    await installer.install()
    assert installer.installing is True and installer.task is not None
    if on_start is not None:
        await on_start(installer)
    while installer.installing:
        await asyncio.sleep(0.01)
    assert await installer.task is None and not installer.task.cancelled()
    return installer


def run(args, **kwargs):
    return asyncio.run(installed(args, **kwargs))


def code_tree(folder):
    return {os.path.relpath(os.path.join(root, n), folder): open(os.path.join(root, n), "rb").read()
            for root, _, files in os.walk(folder) for n in files}


# --------------------------------------------------------------- raw code --


class TestRawCode:
    def test_from_the_command_line(self, machine, capsys):
        detector(machine.platform)
        started = time.monotonic()
        assert asyncio.run(setup.install(cli_args(weights=["coco", "", "coco:exp1:last"]))) is None
        assert time.monotonic() - started >= 1  # polled once a second

        assert code_tree(machine.algorithm("detector", "code")) == CODE
        assert not machine.algorithm("detector", "code.zip").exists()
        training = machine.algorithm("detector", "versions", "default", "training", "coco")
        assert (training / "default" / "best.pt").read_bytes() == BEST
        assert (training / "exp1" / "last.pt").read_bytes() == LAST
        configuration = machine.datasets / "coco" / "formats" / "yolo" / "configuration.yaml"
        assert yaml.safe_load(configuration.read_text()) == {"name": "coco", "classes": ["cat", "dog", "bird"]}
        assert list(yaml.safe_load(configuration.read_text())) == ["name", "classes"]
        assert hidden_entries(machine.home) == []

        record = algorithms.get("detector")
        assert (record.field_name, record.subfield_name, record.label_format) == \
            ("computer-vision", "object-detection", "yolo")

        out = capsys.readouterr().out
        assert said(out) == [
            "downloading detector code:",
            "extracting detector code...",
            "downloading coco weights for the default version of detector:",
            f"coco default:best weights downloaded successfully {TICK}",
            "downloading coco weights for the default version of detector:",
            f"coco exp1:last weights downloaded successfully {TICK}",
        ]
        assert console(out).count("<bar>") == 3  # one progress bar per download

    def test_for_a_session(self, machine, capsys):
        detector(machine.platform, file_options={"detector-default-coco-default-best": {"chunk_size": 100_000,
                                                                                       "chunk_delay": 1.1}})
        remote = Remote("chan-7")
        args = {"algorithm_name": "detector", "version": None, "weights": ["coco"]}
        installer = run(args, remote=remote, retry=True)
        assert isinstance(installer.args, DictionaryObject) and installer.args.weights == ["coco"]
        assert remote.statuses == [("INSTALLING_ALGORITHM", "chan-7"), ("ALGORITHM_INSTALLED", "chan-7"),
                                   ("DOWNLOADING_WEIGHTS", "chan-7"), ("WEIGHTS_DOWNLOADED", "chan-7")]
        assert remote.progress and all(channel == "chan-7" for _, channel in remote.progress)
        assert remote.progress[-1][0]["total_size"] == len(BEST)
        # the same console lines as from the command line
        assert said(capsys.readouterr().out) == [
            "downloading detector code:", "extracting detector code...",
            "downloading coco weights for the default version of detector:",
            f"coco default:best weights downloaded successfully {TICK}"]

    def test_second_installation_finds_it_installed(self, machine, capsys):
        detector(machine.platform)
        run(cli_args(weights=["coco"]))
        capsys.readouterr()
        machine.platform.requests.clear()
        remote = Remote()
        run({"algorithm_name": "detector", "version": None, "weights": ["coco"]}, remote=remote)
        assert remote.words == ["ALGORITHM_INSTALLED"]
        assert capsys.readouterr().out == ""
        assert file_requests(machine.platform) == []
        assert [r["path"] for r in machine.platform.requests] == ["/algorithms/detector/code/"]

    @pytest.mark.parametrize("version, folder", [("v2", "v2"), ("", None), (None, "default")])
    def test_versions(self, machine, version, folder):
        detector(machine.platform)
        run(cli_args(version=version, weights=["coco"]))
        parts = ["versions"] + ([folder] if folder else []) + ["training", "coco", "default", "best.pt"]
        assert machine.algorithm("detector", *parts).read_bytes() == BEST

    @pytest.mark.parametrize("weights", [None, []])
    def test_no_weights(self, machine, weights):
        detector(machine.platform)
        run(cli_args(weights=weights))
        assert algorithms.get("detector") is not None
        assert not machine.algorithm("detector", "versions").exists()
        assert not any("/weights/" in r["path"] for r in machine.platform.requests)


# -------------------------------------------------------------- container --


class TestContainer:
    @pytest.fixture(autouse=True)
    def container_mode(self, machine, docker_engine, monkeypatch, tmp_path):
        monkeypatch.setattr(system, "using_raw_code", False)
        monkeypatch.setenv("FAKE_PROGRAM_LOG", str(tmp_path / "started.jsonl"))
        self.engine = docker_engine
        self.loads = lambda: [json.loads(line) for line in (tmp_path / "started.jsonl").read_text().splitlines()] \
            if (tmp_path / "started.jsonl").exists() else []

    def test_image_loaded(self, machine, capsys):
        detector(machine.platform)
        remote = Remote()
        run({"algorithm_name": "detector", "version": None, "weights": ["coco"]}, remote=remote)
        assert remote.words == ["DOWNLOADING_ALGORITHM", "ALGORITHM_DOWNLOADED", "INSTALLING_ALGORITHM",
                                "ALGORITHM_INSTALLED", "DOWNLOADING_WEIGHTS", "WEIGHTS_DOWNLOADED"]
        image_file = machine.algorithm("detector", "detector.img")
        assert self.loads() == [["docker", "load", "-i", str(image_file)]]
        assert not image_file.exists()  # deleted once loaded
        assert [i["RepoTags"] for i in self.engine.images] == [["velto/detector:latest"]]
        assert algorithms.get("detector").label_format == "yolo"
        lines = said(capsys.readouterr().out)
        assert lines[:2] == ["downloading detector:", f"detector downloaded successfully {TICK}"]
        assert not machine.algorithm("detector", "code").exists()

    @pytest.mark.parametrize("with_remote", [False, True])
    def test_image_already_installed(self, machine, capsys, with_remote):
        detector(machine.platform)
        self.engine.add_image(["velto/detector:latest"])
        remote = Remote() if with_remote else None
        args = {"algorithm_name": "detector", "version": None, "weights": ["coco"]}
        run(args if with_remote else cli_args(weights=["coco"]), remote=remote)
        lines = said(capsys.readouterr().out)
        if with_remote:
            assert remote.words == ["DOWNLOADING_WEIGHTS", "WEIGHTS_DOWNLOADED"]
            assert "detector is already installed in this system" not in lines
        else:
            assert lines[0] == "detector is already installed in this system"
        assert self.loads() == [] and file_requests(machine.platform, "detector.img") == []
        assert algorithms.get("detector") is not None
        assert machine.algorithm("detector", "versions", "default", "training", "coco", "default", "best.pt").exists()

    def test_image_refused_by_the_engine(self, machine, capsys):
        add_algorithm(machine.platform, "detector", image=b"not an image file" * 1000,
                      weights={("default", "coco", "default", "best"): (BEST, ["cat"])})
        remote = Remote()
        installer = run({"algorithm_name": "detector", "version": None, "weights": ["coco"]}, remote=remote)
        assert installer.installing is False
        assert remote.words[-1] == "INSTALLING_ALGORITHM" and "ALGORITHM_INSTALLED" not in remote.words
        assert console(capsys.readouterr().out)[-2] == "[velto] ERROR:  invalid tar header"
        image_file = machine.algorithm("detector", "detector.img")
        assert image_file.exists()  # kept for the next installation
        assert algorithms.get("detector") is None
        assert not any("/weights/" in r["path"] for r in machine.platform.requests)

        # the next installation loads the kept file again without a download
        run(cli_args(weights=["coco"]))
        assert len(self.loads()) == 2 and len(file_requests(machine.platform, "detector.img")) == 1


# ---------------------------------------------------------- cancellation --


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


async def until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.01)


class TestCancellation:
    def assert_cancelled(self, out, installer):
        assert ANSI_FREE(out).endswith("\n[velto] installation cancelled\n\n")
        assert installer.installing is False

    def test_during_a_download(self, machine, capsys):
        detector(machine.platform, file_options={"code.zip": {"stall_at": 200}})
        code = machine.algorithm("detector", "code.zip")

        async def cancel_when_stalled(installer):
            spec = machine.platform.state["files"]["detector-code.zip"]
            await until(lambda: spec.get("sent") == 200 and code.exists() and code.stat().st_size == 200)
            await installer.cancel()
            assert installer.installing is True  # cancel does not wait

        installer = run(cli_args(weights=["coco"]), on_start=cancel_when_stalled)
        self.assert_cancelled(capsys.readouterr().out, installer)
        assert code.stat().st_size == 200 and algorithms.get("detector") is None

        # the next installation resumes the archive
        machine.platform.state["files"]["detector-code.zip"].pop("stall_at")
        run(cli_args())
        assert file_requests(machine.platform, "detector-code.zip")[-1] == ("detector-code.zip", "bytes=200-")
        assert code_tree(machine.algorithm("detector", "code")) == CODE

    def test_during_a_status_send(self, machine, capsys):
        detector(machine.platform)
        remote = Remote(block_on="DOWNLOADING_WEIGHTS")

        async def cancel_when_sent(installer):
            await until(lambda: "DOWNLOADING_WEIGHTS" in remote.words)
            await installer.cancel()

        installer = run({"algorithm_name": "detector", "version": None, "weights": ["coco"]}, remote=remote,
                        on_start=cancel_when_sent)
        self.assert_cancelled(capsys.readouterr().out, installer)
        assert algorithms.get("detector") is not None  # saved before the weights
        assert file_requests(machine.platform, "detector-default-coco-default-best") == []

    def test_during_the_image_load(self, machine, docker_engine, capsys, monkeypatch, tmp_path):
        monkeypatch.setattr(system, "using_raw_code", False)
        pid_file = tmp_path / "docker.pid"
        monkeypatch.setenv("FAKE_DOCKER_PID_FILE", str(pid_file))
        monkeypatch.setenv("FAKE_DOCKER_SLEEP", "60")
        detector(machine.platform)
        remote = Remote()

        async def cancel_when_loading(installer):
            await until(pid_file.exists)
            await installer.cancel()

        started = time.monotonic()
        installer = run({"algorithm_name": "detector", "version": None, "weights": ["coco"]}, remote=remote,
                        on_start=cancel_when_loading)
        self.assert_cancelled(capsys.readouterr().out, installer)
        assert time.monotonic() - started < 30
        wait_for(lambda: not alive(int(pid_file.read_text())))
        assert remote.words[-1] == "INSTALLING_ALGORITHM"
        assert machine.algorithm("detector", "detector.img").exists()
        assert docker_engine.images == [] and algorithms.get("detector") is None


    def test_before_the_first_step(self, machine, capsys):
        detector(machine.platform)

        async def main():
            installer = setup.AlgorithmInstaller(cli_args())
            await installer.install()
            await installer.cancel()  # before the task has begun
            while installer.installing:
                await asyncio.sleep(0.01)
            return installer

        installer = asyncio.run(main())
        assert installer.task.cancelled() and installer.installing is False
        assert machine.platform.requests == [] and capsys.readouterr().out == ""


def ANSI_FREE(text):
    from installation_kit import ANSI
    return ANSI.sub("", text)


# ---------------------------------------------------------------- errors --


class TestErrors:
    @pytest.mark.parametrize("case, message", [
        ("no account", LOGIN),
        ("no name", "please enter the algorithm name.\n\n Usage: velto install yolov7\n\n"),
        ("unknown algorithm", "the platform has no code of the algorithm segmenter"),
        ("download refused", "connection error. Please check your internet connection and try again"),
        ("unsafe name", "invalid algorithm name '../detector': not a plain folder name"),
        ("empty name", "invalid algorithm name '': not a plain folder name"),
    ])
    def test_error_line(self, machine, capsys, case, message):
        detector(machine.platform)
        args = {"no account": cli_args(), "no name": cli_args(name=None), "unknown algorithm": cli_args("segmenter"),
                "download refused": cli_args(), "unsafe name": cli_args("../detector"),
                "empty name": cli_args("")}[case]
        if case == "no account":
            machine.store.remove("ana")
        if case == "download refused":
            machine.platform.state["files"]["detector-code.zip"]["status"] = 500
        machine.platform.requests.clear()
        installer = run(args)
        assert installer.installing is False
        out = ANSI_FREE(capsys.readouterr().out)
        assert out.endswith(f"[velto] ERROR: {message}\n")
        assert algorithms.get("detector") is None
        if case in ("no account", "no name", "unsafe name", "empty name"):
            assert machine.platform.requests == [] and not machine.home.exists()

    def test_checks_skipped_when_optimised(self, machine, tmp_path):
        detector(machine.platform)
        code = (
            "import asyncio, sys, types\n"
            "from velto.__internal.connectors import config\n"
            "from velto.__internal.controllers.algorithm import setup\n"
            "config.API_BASE_URL = sys.argv[1]\n"
            "setup.assert_can_install_algorithm(types.SimpleNamespace(algorithm_name=None))\n"
            "asyncio.run(setup.install(types.SimpleNamespace(algorithm_name='detector', version=None, weights=None)))\n"
        )
        env = dict(os.environ, VELTO_HOME=str(tmp_path / "empty-home"), PYTHONPATH=os.pathsep.join(sys.path))
        subprocess.run([sys.executable, "-O", "-c", code, machine.platform.base_url], env=env, check=True,
                       capture_output=True, timeout=60)
        assert "/algorithms/detector/code/" in [r["path"] for r in machine.platform.requests]

    def test_keyboard_interrupt_passes_through(self, tmp_path):
        # In a child: a KeyboardInterrupt that leaves asyncio.run upsets the
        # interpreter's recursion count for the rest of the process.
        code = (
            "import asyncio, os, types\n"
            "from velto.__internal.controllers.algorithm import setup\n"
            "from velto.__internal.data.persistance import accounts\n"
            "accounts.save('ana', 'token-1')\n"
            "class Code:\n"
            "    algorithm_name = 'detector'\n"
            "    def get_installation_path(self):\n"
            "        return os.path.join(os.environ['VELTO_HOME'], 'detector')\n"
            "setup.algorithm_connector = types.SimpleNamespace(get_code_data=lambda name: Code())\n"
            "async def send_status(status, channel_name):\n"
            "    raise KeyboardInterrupt\n"
            "remote = {'send_status': send_status, 'send_download_progress': None, 'send_error': None,\n"
            "          'channel_name': ''}\n"
            "installer = None\n"
            "async def main():\n"
            "    global installer\n"
            "    installer = setup.AlgorithmInstaller({'algorithm_name': 'detector', 'version': None,\n"
            "                                          'weights': None}, remote)\n"
            "    await installer.install()\n"
            "    while installer.installing:\n"
            "        await asyncio.sleep(0.01)\n"
            "try:\n"
            "    asyncio.run(main())\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', installer.installing)\n"
        )
        env = dict(os.environ, VELTO_HOME=str(tmp_path / "home"), PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert done.stdout.startswith("interrupted "), done.stderr
        assert "installation cancelled" not in done.stdout and "ERROR" not in done.stdout

    def test_module_install_returns_after_a_failure(self, machine, capsys):
        machine.store.remove("ana")
        started = time.monotonic()
        assert asyncio.run(setup.install(cli_args())) is None
        assert time.monotonic() - started >= 1
        assert "authentication credentials were not provided" in capsys.readouterr().out


# ---------------------------------------------------------- module entries --


def test_module_values():
    assert len(setup.install_requires) == 22
    assert setup.install_requires[0] == "Pillow==8.3.2" and setup.install_requires[-1] == "imagesize==1.2.0"
    assert setup.get_prefixed_command("OBJECT_DETECTION", "INFERENCE_SESSION", 3) == "OBJECT_DETECTION_INFERENCE_SESSION_3"


def test_precondition_messages(store):
    with pytest.raises(AssertionError) as e:
        setup.assert_can_install_algorithm(cli_args())
    assert str(e.value) == LOGIN
    store.save("ana", "token-1")
    with pytest.raises(AssertionError) as e:
        setup.assert_can_install_algorithm(cli_args(name=None))
    assert str(e.value) == "please enter the algorithm name.\n\n Usage: velto install yolov7\n\n"
    assert setup.assert_can_install_algorithm(cli_args()) is None
