"""The logged-in user's authorization token, kept on the main account of the
account store.  One user is logged in at a time."""
from velto.__internal.data.persistance import accounts as accounts_persistance
from velto.__internal.data.persistance.config import session
from velto.__internal.data.persistance.models import Account


def save_authorization_token(username, token):
    """Stores `token` for `username` and makes that account the main one:
    one transaction, so that logins made at the same time (in several
    processes too) leave exactly one main account."""
    session.make_main(Account, username, token)


def get_authorization_token():
    """The main account's token, or None when nobody is logged in."""
    main = accounts_persistance.get()
    return None if main is None else main.token


def remove_authorization_token():
    """Forgets every stored account, so nobody is logged in afterwards: one
    transaction, so what it removes is what is stored at that moment.  Where
    no store exists there is nothing to forget, and nothing is made."""
    with session.begin():
        for account in session.query(Account).all():
            session.delete(account)
        session.commit()
