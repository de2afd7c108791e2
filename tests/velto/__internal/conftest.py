"""Fixtures shared by the tests of the package's internals."""
import pytest

from velto.__internal.connectors import config
from velto.__internal.data.user import authentication as user_auth


@pytest.fixture
def logged_in():
    """A saved authorization token (user "ana"), removed after the test;
    the fixture's value is the token."""
    token = "machine-token-1"
    user_auth.save_authorization_token("ana", token)
    yield token
    user_auth.remove_authorization_token()


@pytest.fixture
def api(platform, store, monkeypatch):
    """The emulator as the platform, with a logged-in main account."""
    monkeypatch.setattr(config, "API_BASE_URL", platform.base_url)
    store.save("ana", "token-1", True)
    return platform
