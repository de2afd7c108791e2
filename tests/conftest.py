import os
import signal
import sys
import tempfile

import pytest

# Tests of Ctrl-C send SIGINT to this process or to the processes it starts.
# A run started with SIGINT ignored (a background job of a non-interactive
# shell) would leave it ignored here, and Python then installs no
# KeyboardInterrupt handler in the children either, as they inherit the
# ignoring.  The interpreter's own handler is put back: this process raises
# KeyboardInterrupt again, and each child starts with the default action
# (a handler is reset by exec), so Python installs its handler there too.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Every store of the package lives under VELTO_HOME: point it at a temporary
# folder before anything imports velto, so no test touches the real home.
os.environ["VELTO_HOME"] = tempfile.mkdtemp(prefix="velto-home-")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
# the helper modules that tests of several folders share (probes.py)
TESTS = os.path.dirname(os.path.abspath(__file__))
if TESTS not in sys.path:
    sys.path.append(TESTS)

from emulator import Platform  # noqa: E402


@pytest.fixture
def platform():
    """The local platform emulator on 127.0.0.1 (plain HTTP and ws)."""
    with Platform() as p:
        yield p


@pytest.fixture
def store():
    """The process's account store (the accounts module), emptied before and
    after the test."""
    from velto.__internal.data.persistance import accounts
    from velto.__internal.data.persistance.config import session
    from velto.__internal.data.persistance.models import Account

    def clear():
        for account in session.query(Account).all():
            session.delete(account)
        session.commit()

    clear()
    yield accounts
    clear()


FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes")


@pytest.fixture
def fake_path(tmp_path, monkeypatch):
    """PATH holding only the fake programs and the test interpreter (as
    `python3`); the fixture's value is the interpreter's folder."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(sys.executable, bin_dir / "python3")
    monkeypatch.setenv("PATH", f"{FAKES}:{bin_dir}")
    return bin_dir


@pytest.fixture
def docker_engine(monkeypatch):
    """A fake container engine on a unix socket (DOCKER_HOST) and the fake
    `docker` command line first on PATH; no real engine can be reached."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("velto_fake_docker_engine", os.path.join(FAKES, "docker_engine.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    engine = module.FakeDockerEngine().start()
    for name, value in engine.env.items():
        monkeypatch.setenv(name, value)
    for name in ("DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "FAKE_DOCKER_SLEEP", "FAKE_DOCKER_ERROR",
                 "FAKE_DOCKER_NOISE", "FAKE_EXIT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", FAKES + os.pathsep + os.environ.get("PATH", ""))
    yield engine
    engine.stop()
