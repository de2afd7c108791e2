from velto.__internal.data.persistance.config import session
from velto.__internal.data.persistance.models import Account
from velto.__internal.data.user import authentication as user_auth


def summary():
    return sorted((a.username, a.token, a.is_main) for a in session.query(Account).all())


def test_nothing_stored(store):
    assert user_auth.get_authorization_token() is None
    user_auth.remove_authorization_token()
    assert store.at_least_one_exists() is False


def test_save_leaves_a_main_account_with_the_token(store):
    user_auth.save_authorization_token("ana", "t-ana")
    assert store.get().username == "ana"
    assert user_auth.get_authorization_token() == "t-ana"
    user_auth.save_authorization_token("ana", "t-ana-2")
    assert summary() == [("ana", "t-ana-2", True)]


def test_another_user_takes_over_as_main(store):
    user_auth.save_authorization_token("ana", "t-ana")
    user_auth.save_authorization_token("bob", "t-bob")
    assert summary() == [("ana", "t-ana", False), ("bob", "t-bob", True)]
    assert user_auth.get_authorization_token() == "t-bob"
    # ana comes back: she is main again and bob is not
    user_auth.save_authorization_token("ana", "t-ana-2")
    assert summary() == [("ana", "t-ana-2", True), ("bob", "t-bob", False)]


def test_remove_leaves_no_account(store):
    store.save("side", "t-side", False)
    user_auth.save_authorization_token("ana", "t-ana")
    user_auth.remove_authorization_token()
    assert store.at_least_one_exists() is False
    assert user_auth.get_authorization_token() is None


def test_logins_at_the_same_time_in_several_processes_leave_one_main_account(store, platform):
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(
        """
        import sys
        from velto.__internal.data.user import authentication as user_auth
        for i in range(25):
            user_auth.save_authorization_token(f"user-{sys.argv[1]}-{i}", f"tok-{sys.argv[1]}-{i}")
        """
    )
    procs = [subprocess.Popen([sys.executable, "-c", script, str(n)]) for n in range(4)]
    assert [p.wait(timeout=120) for p in procs] == [0] * 4
    mains = [a for a in session.query(Account).all() if a.is_main]
    assert len(mains) == 1 and len(summary()) == 100
    assert user_auth.get_authorization_token() == mains[0].token
    # Authenticated requests work again.
    from velto.__internal.utils import http
    assert http.HttpRequest(platform.base_url + "/api/x", with_auth=True).get() == (200, {"ok": True})
    assert dict(platform.requests[-1]["headers"])["Authorization"] == f"Token {mains[0].token}"
