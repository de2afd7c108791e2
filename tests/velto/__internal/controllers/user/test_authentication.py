import os
import sqlite3
import subprocess
import sys

import pytest

from velto.__internal.connectors import config as connectors_config
from velto.__internal.connectors.user import authentication as auth_connector
from velto.__internal.controllers.user import authentication
from velto.__internal.data import config as data_config
from velto.__internal.data.persistance import accounts
from velto.__internal.data.persistance.config import session
from velto.__internal.data.persistance.models import Account
from velto.__internal.data.user import authentication as user_auth

LOGOUT_HINT = "please logout before logging in again.\n\n    Usage: velto logout\n"
PASSWORD = "s3cret-pw"


@pytest.fixture
def site(platform, monkeypatch, store):
    """The emulator with one user, and the login pointed at it."""
    platform.state["users"]["ana"] = PASSWORD
    platform.state["users"]["bob"] = "bob-pw"
    monkeypatch.setattr(connectors_config, "API_BASE_URL", platform.base_url)
    return platform


def logins(platform):
    return [r for r in platform.requests if r["path"] == "/auth/login/"]


class TestLogin:
    def test_stores_the_issued_token_for_the_user(self, site, capsys):
        authentication.login("ana", PASSWORD)
        (token,) = site.state["tokens"]
        assert site.state["tokens"][token] == "ana"
        assert accounts.get().username == "ana"
        assert user_auth.get_authorization_token() == token
        assert logins(site) == [{"method": "POST", "path": "/auth/login/", "json": {"username": "ana"}}]
        assert capsys.readouterr() == ("", "")

    def test_keywords_and_login_while_logged_in(self, site):
        authentication.login(username="ana", password=PASSWORD)
        authentication.login(password="bob-pw", username="bob")
        assert len(logins(site)) == 2
        assert accounts.get().username == "bob"
        assert site.state["tokens"][user_auth.get_authorization_token()] == "bob"

    @pytest.mark.parametrize("user, password, text", [
        ("ana", "wrong", "unable to log in with the provided credentials"),
        ("nobody", PASSWORD, "unable to log in with the provided credentials"),
    ])
    def test_refused_login_stores_nothing(self, site, capsys, user, password, text):
        authentication.save_token("old", "t-old")
        with pytest.raises(auth_connector.LoginError) as e:
            authentication.login(user, password)
        assert str(e.value) == text
        assert password not in repr(e.value)
        assert [(a.username, a.token) for a in session.query(Account).all()] == [("old", "t-old")]
        assert capsys.readouterr() == ("", "")

    def test_unreachable_platform(self, platform, monkeypatch, store):
        base = platform.base_url
        platform.stop()
        monkeypatch.setattr(connectors_config, "API_BASE_URL", base)
        with pytest.raises(auth_connector.LoginError, match="^connection error. Please check"):
            authentication.login("ana", PASSWORD)
        assert store.at_least_one_exists() is False

    def test_unexpected_status(self, site, monkeypatch):
        monkeypatch.setattr(connectors_config, "API_BASE_URL", site.base_url + "/nowhere")
        with pytest.raises(auth_connector.LoginError, match="^the login failed with the status 404$"):
            authentication.login("ana", PASSWORD)


class TestTokenLogoutProject:
    def test_save_token_then_logout(self, store):
        authentication.save_token(username="ana", token="held-token")
        assert (accounts.get().username, user_auth.get_authorization_token()) == ("ana", "held-token")
        authentication.logout()
        assert accounts.at_least_one_exists() is False

    def test_set_project(self, store):
        authentication.set_project("p-before")  # nobody logged in: nothing happens
        assert accounts.at_least_one_exists() is False
        authentication.save_token("ana", "t")
        authentication.set_project(project_key="p-1")
        assert accounts.get().project_key == "p-1"


class TestAssertAbleToLogin:
    def test_passes_without_accounts(self, store):
        assert authentication.assert_able_to_login() is None

    def test_fails_with_the_logout_hint(self, store):
        store.save("side", "t", False)
        with pytest.raises(AssertionError) as e:
            authentication.assert_able_to_login()
        assert str(e.value) == LOGOUT_HINT

    def test_consults_the_bound_store_at_each_call(self, monkeypatch):
        class Store:
            def at_least_one_exists(self):
                raise LookupError("store down")
        monkeypatch.setattr(authentication, "accounts_persistance", Store())
        with pytest.raises(LookupError, match="store down"):
            authentication.assert_able_to_login()


CHECK_UNDER_O = """
from velto.__internal.controllers.user import authentication
class Untouchable:
    def __getattr__(self, name):
        raise LookupError("consulted " + name)
authentication.accounts_persistance = Untouchable()
authentication.assert_able_to_login()
print("skipped")
"""


@pytest.mark.parametrize("flags, skipped", [(["-O"], True), ([], False)])
def test_optimised_interpreter_skips_the_check(flags, skipped):
    out = subprocess.run([sys.executable, *flags, "-c", CHECK_UNDER_O], capture_output=True, text=True,
                         timeout=60, env=os.environ.copy())
    if skipped:
        assert (out.returncode, out.stdout) == (0, "skipped\n")
    else:
        assert out.returncode == 1 and "LookupError: consulted at_least_one_exists" in out.stderr


# One process of the store's users: logs in as a user again and again
# ("ana", "bob"), or chooses a project again and again; all start together.
STORE_USER = """
import sys
from velto.__internal.controllers.user import authentication
role, times = sys.argv[1], int(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
for i in range(times):
    if role in ("ana", "bob"):
        authentication.save_token(role, f"{role}-{i}")
    else:
        authentication.set_project(f"{role}-{i}")
"""


def test_logins_and_project_choices_in_several_processes(store):
    """Two processes log in (as ana and as bob) while two choose projects:
    after every round there is exactly one main account and each user holds
    the last token saved for them."""
    times, rounds = 60, 5
    faults = []
    for round_ in range(rounds):
        for account in session.query(Account).all():
            session.delete(account)
        session.commit()
        procs = [subprocess.Popen([sys.executable, "-c", STORE_USER, role, str(times)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for role in ("ana", "bob", "project-a", "project-b")]
        for p in procs:
            assert p.stdout.readline() == "ready\n"
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        for p in procs:
            _, err = p.communicate(timeout=120)
            if p.returncode != 0:
                faults.append((round_, err.strip().splitlines()[-1]))
        with sqlite3.connect(data_config.accounts_database_path) as db:
            rows = db.execute("SELECT username, token, is_main FROM accounts").fetchall()
        mains = [name for name, _, is_main in rows if is_main]
        tokens = {name: token for name, token, _ in rows}
        if len(mains) != 1:
            faults.append((round_, f"main accounts: {mains}"))
        if tokens != {"ana": f"ana-{times - 1}", "bob": f"bob-{times - 1}"}:
            faults.append((round_, f"tokens: {tokens}"))
    assert faults == []
