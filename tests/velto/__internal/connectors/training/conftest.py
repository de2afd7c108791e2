"""Shared pieces of the training-session tests: a machine-client stand-in
that records what a session calls back, installers and an algorithm client
that record what they are asked (the platform emulator as the API is the
`api` fixture of tests/velto/__internal)."""
import asyncio
import os

import pytest

from emulator import training_routes

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 4, "fakes")
FAKES = os.path.normpath(FAKES)


@pytest.fixture
def machines(machines, monkeypatch):
    """The machines module (see the parent folder's fixture), its
    installation steps looked at every 20 ms."""
    monkeypatch.setattr(machines, "installation_poll_interval", 0.02, raising=False)
    return machines


@pytest.fixture
def gcloud(monkeypatch, tmp_path):
    """A cloud virtual machine: the fake cloud command line first on PATH,
    recording how it was started."""
    log = tmp_path / "programs.log"
    monkeypatch.setenv("FAKE_PROGRAM_LOG", str(log))
    monkeypatch.setenv("PATH", f"{FAKES}:{os.environ['PATH']}")
    monkeypatch.setenv("GCLOUD_VM_NAME", "trainer-1")
    monkeypatch.setenv("GCLOUD_VM_ZONE", "europe-west4-a")

    def calls():
        import json

        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    return calls


class MachineClient:
    """Records the calls a session makes into its machine client."""

    def __init__(self):
        self.calls = []

    async def started(self, subfield, namespace, channel_name=""):
        self.calls.append(("started", subfield, namespace, channel_name))

    async def stopped(self, subfield, namespace, channel_name=""):
        self.calls.append(("stopped", subfield, namespace, channel_name))

    async def send_status(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.calls.append(("status", subfield, namespace, content, experiment_id, channel_name))

    async def send_download_progress(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.calls.append(("progress", subfield, namespace, content, experiment_id, channel_name))

    async def send_metrics_update(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.calls.append(("metrics", subfield, namespace, content, experiment_id, channel_name))

    async def send_response(self, subfield, namespace, response_type, content, channel_name=""):
        self.calls.append(("response", subfield, namespace, response_type, content, channel_name))

    async def send_error(self, message, channel_name=""):
        self.calls.append(("error", message, channel_name))

    def of(self, kind):
        return [c for c in self.calls if c[0] == kind]


def session_args(drop=(), **changes):
    args = {
        "experiment_id": 42,
        "update_interval": 0.05,
        "download_parallel_files_count": 2,
        "algorithm": {"path_name": "shapes-detector", "version_path_name": "v1"},
        "dataset": "shapes",
        "experiment": "exp-1",
        "weights": "coco",
        "setup": [{"key": "epochs", "value": 3}],
        "hyperparameters": [{"key": "learning_rate", "value": 0.5}],
    }
    args.update(changes)
    for key in drop:
        del args[key]
    return args


@pytest.fixture
def args():
    """session_args(drop=(keys...), **changes): the arguments of a training START."""
    return session_args


@pytest.fixture
def client():
    return MachineClient()


@pytest.fixture
def make_session(machines, loop, client):
    def make(kind="od", args=None, project_id=5, key="key-1"):
        cls = machines.ObjectDetectionTrainingSession if kind == "od" else machines.OCRTrainingSession
        return cls(project_id, key, loop.run_until_complete, loop.create_task, client.started, client.stopped,
                   client.send_status, client.send_download_progress, client.send_metrics_update,
                   client.send_response, client.send_error, session_args() if args is None else args)

    return make


# ------------------------------------------------------------ installers --

class Step:
    """An installation step that runs until `finish()` (or at once with
    `instant`), recording what it was built with and whether it was
    cancelled."""

    flag = "installing"

    def __init__(self, journal, name, args, kwargs, instant):
        self.journal, self.name, self.args, self.kwargs = journal, name, args, kwargs
        self.instant = instant
        self.cancelled = False
        self.done = asyncio.Event()
        setattr(self, self.flag, False)
        journal.append(("built", name, args, kwargs))

    async def _begin(self):
        self.journal.append(("begin", self.name))
        setattr(self, self.flag, True)
        if self.instant:
            setattr(self, self.flag, False)
            return
        asyncio.get_running_loop().create_task(self._run())

    async def _run(self):
        try:
            await self.done.wait()
        finally:
            setattr(self, self.flag, False)

    def finish(self):
        self.done.set()

    async def cancel(self):
        self.journal.append(("cancel", self.name))
        self.cancelled = True
        self.done.set()


class Installers:
    """Fake algorithm_setup, dataset_setup and algorithms_persistance
    bindings; `hold` names the steps that wait for finish()."""

    def __init__(self, hold=(), label_format="yolo"):
        self.journal = []
        self.steps = {}
        self.hold = set(hold)
        self.label_format = label_format
        owner = self

        def step_class(name, method, flag):
            class S(Step):
                def __init__(self, *args, **kwargs):
                    self.flag = flag
                    super().__init__(owner.journal, name, args, kwargs, name not in owner.hold)
                    owner.steps[name] = self

            setattr(S, method, S._begin)
            return S

        self.AlgorithmInstaller = step_class("algorithm", "install", "installing")
        self.DatasetInstaller = step_class("dataset", "install", "installing")
        self.DatasetTranslator = step_class("translation", "translate", "translating")

    def get(self, name):
        self.journal.append(("record", name))
        if self.label_format is None:
            return None

        class Record:
            label_format = self.label_format

        return Record()


class Algorithm:
    """An algorithm object that records its calls; `train` runs `behaviour`."""

    def __init__(self, journal, behaviour=None):
        self.journal = journal
        self.behaviour = behaviour
        self.logger = None

    def get_code_path(self):
        return "/code/path"

    def set_logger(self, logger):
        self.journal.append(("set_logger", type(logger).__name__))
        self.logger = logger

    def train(self, *args, **kwargs):
        self.journal.append(("train", args, kwargs))
        if self.behaviour is not None:
            return self.behaviour(self, *args, **kwargs)

    def unload(self):
        self.journal.append(("unload",))


class AlgorithmClient:
    def __init__(self, journal, algorithm, fail_get=None):
        self.journal = journal
        self.algorithm = algorithm
        self.fail_get = fail_get

    def get(self, name, version=None):
        self.journal.append(("get", name, version))
        if self.fail_get:
            raise RuntimeError(self.fail_get)
        return self.algorithm

    def close(self):
        self.journal.append(("close",))


@pytest.fixture
def fakes(machines, monkeypatch):
    """Installs fake installers and a fake algorithm client into the module's
    role bindings; returns a namespace to configure them."""

    class Fakes:
        def __init__(self):
            self.configure()

        def configure(self, hold=(), label_format="yolo", behaviour=None, fail_get=None):
            self.installers = Installers(hold, label_format)
            self.journal = self.installers.journal
            self.algorithm = Algorithm(self.journal, behaviour)
            self.fail_get = fail_get
            self.clients = []
            monkeypatch.setattr(machines, "algorithm_setup", self.installers)
            monkeypatch.setattr(machines, "dataset_setup", self.installers)
            monkeypatch.setattr(machines, "algorithms_persistance", self.installers)

            def make_client(*args, **kwargs):
                self.journal.append(("Client", args, kwargs))
                c = AlgorithmClient(self.journal, self.algorithm, self.fail_get)
                self.clients.append(c)
                return c

            monkeypatch.setattr(machines, "Client", make_client)
            return self

    return Fakes()


async def wait_until(predicate, timeout=10):
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(0.01)


@pytest.fixture
def until(loop):
    """until(predicate): runs the loop until predicate() is true."""
    return lambda predicate, timeout=10: loop.run_until_complete(wait_until(predicate, timeout))


@pytest.fixture
def experiments():
    return training_routes
