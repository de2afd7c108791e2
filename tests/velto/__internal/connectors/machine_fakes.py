"""Stand-ins the machine tests put in place of a session's collaborators:
session classes that record what the machine client does with them, an
algorithm installer that runs a script, an algorithm client that records its
calls."""
import asyncio
import contextlib

from velto.__internal.connectors import constants as C

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
SESSION_PREFIX = f"{C.OBJECT_DETECTION}_{C.INFERENCE_SESSION}_"


def run(loop, coro, limit=20):
    return loop.run_until_complete(asyncio.wait_for(coro, limit))


@contextlib.contextmanager
def receiving(loop, client):
    """The client's receive loop running as a task while the block runs."""
    task = loop.create_task(client.ws.recieve())
    try:
        yield task
    finally:
        task.cancel()
        with contextlib.suppress(BaseException):
            loop.run_until_complete(task)


# ------------------------------------------------------------ sessions --

class RecordingSession:
    """A session that does only what a test tells it: it records its values
    and calls, and reports started/stopped when `start`/`stop` say so."""

    instances = []
    report_started = True
    status_words = ()

    def __init__(self, project_id, key, run_until_complete, create_task, session_started_callback,
                 session_stopped_callback, session_send_status, send_download_progress, send_metrics_update,
                 send_response, send_error, session_args):
        self.values = [project_id, key, run_until_complete, create_task, session_started_callback,
                       session_stopped_callback, session_send_status, send_download_progress, send_metrics_update,
                       send_response, send_error, session_args]
        self.session_started_callback = session_started_callback
        self.session_stopped_callback = session_stopped_callback
        self.send_error = send_error
        self.session_send_status = session_send_status
        self.status = None
        self.calls = []
        self.go = asyncio.Event()
        type(self).instances.append(self)

    async def connected(self):
        self.calls.append(("connected",))

    async def start(self, channel_name=""):
        self.calls.append(("start", channel_name))
        for word in self.status_words:
            self.status = word
        if self.report_started:
            await self.session_started_callback(C.OBJECT_DETECTION, C.INFERENCE_SESSION, channel_name=channel_name)

    async def stop(self, channel_name=""):
        self.calls.append(("stop", channel_name))
        await self.session_stopped_callback(C.OBJECT_DETECTION, C.INFERENCE_SESSION, channel_name=channel_name)

    async def execute(self, command, args, channel_name):
        self.calls.append(("execute", command, args, channel_name))


def session_class(name="Session", **attributes):
    """A fresh RecordingSession subclass with its own instance list."""
    return type(name, (RecordingSession,), {"instances": [], **attributes})


class CommandlessSession(RecordingSession):
    """Like a training session: no `execute`."""
    execute = None


# ---------------------------------------------------------- installer --

class Installer:
    """Runs `script` as its installation task: each item is a status word
    sent through the remote callbacks, a dict sent as download progress, or
    an asyncio.Event awaited (so a test can hold the installation)."""

    script = ()
    built = []

    def __init__(self, args, remote=None, retry=False, zip_weights=False):
        self.args, self.remote, self.retry, self.zip_weights = args, remote, retry, zip_weights
        self.installing = False
        self.task = None
        self.cancelled = False
        type(self).built.append(self)

    async def install(self):
        self.installing = True
        self.task = asyncio.get_running_loop().create_task(self.__install())

    async def __install(self):
        try:
            for item in self.script:
                if isinstance(item, asyncio.Event):
                    await item.wait()
                elif isinstance(item, dict):
                    await self.remote["send_download_progress"](item, self.remote["channel_name"])
                else:
                    await self.remote["send_status"](item, self.remote["channel_name"])
        except asyncio.CancelledError:
            self.cancelled = True
        finally:
            self.installing = False

    async def cancel(self):
        self.task.cancel()


class QuickInstaller(Installer):
    """Installs inside `install`: start finds it done at its first poll."""

    async def install(self):
        self.installing = True
        for item in self.script:
            await self.remote["send_status"](item, self.remote["channel_name"])
        self.installing = False


def installer_module(cls):
    return type("algorithm_setup", (), {"AlgorithmInstaller": cls})


# ----------------------------------------------------- algorithm client --

class Algorithm:
    def __init__(self, log, name, version):
        self.log, self.name, self.version = log, name, version

    def load_weights(self, weights, device="cpu"):
        self.log.append(("load_weights", weights, device))

    def to_cpu(self):
        self.log.append(("to_cpu",))

    def to_gpu(self):
        self.log.append(("to_gpu",))

    def detect(self, image):
        self.log.append(("detect", image))
        shape = getattr(image, "shape", None)
        return [{"class": "thing", "confidence": 0.9, "shape": list(shape) if shape is not None else repr(image)}]

    def unload(self):
        self.log.append(("unload",))


class AlgorithmClient:
    """Records every call in the class-level `log` (fresh per test)."""

    log = []
    fail_get = None

    def __init__(self, remote=False):
        self.log.append(("Client", remote))

    def get(self, algorithm_name, version=None):
        self.log.append(("get", algorithm_name, version))
        if self.fail_get:
            raise RuntimeError(self.fail_get)
        return Algorithm(self.log, algorithm_name, version)

    def close(self):
        self.log.append(("close",))


def algorithm_client(**attributes):
    return type("Client", (AlgorithmClient,), {"log": [], **attributes})
