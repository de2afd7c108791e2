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
