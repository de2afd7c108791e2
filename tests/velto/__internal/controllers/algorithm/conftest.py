"""Fixtures of the installation tests: a logged-in machine whose platform is
the local emulator and whose installed-algorithm tree lives in a temporary
folder.  The helpers live in installation_kit.py."""
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velto.__internal.connectors import config as connectors_config  # noqa: E402
from velto.__internal.data.persistance import algorithms  # noqa: E402
from velto.__internal.utils import system  # noqa: E402


@pytest.fixture
def machine(platform, store, tmp_path, monkeypatch):
    """A machine with a stored main account (project "proj-1"), the emulator
    as its platform, its home in a temporary folder and raw-code mode."""
    store.save("ana", "token-1")
    store.update_project("proj-1")
    for record in algorithms.get_all():
        algorithms.remove(record.name)
    home = tmp_path / "home"
    monkeypatch.setenv("VELTO_HOME", str(home))
    monkeypatch.setattr(connectors_config, "API_BASE_URL", platform.base_url)
    monkeypatch.setattr(system, "using_raw_code", True)
    yield types.SimpleNamespace(platform=platform, home=home, store=store,
                                algorithm=lambda *parts: home.joinpath("computer-vision", "object-detection",
                                                                       "algorithms", *parts),
                                datasets=home / "computer-vision" / "object-detection" / "datasets")
    for record in algorithms.get_all():
        algorithms.remove(record.name)

