import os
import sys
import tempfile

import pytest

# Every store of the package lives under VELTO_HOME: point it at a temporary
# folder before anything imports velto, so no test touches the real home.
os.environ["VELTO_HOME"] = tempfile.mkdtemp(prefix="velto-home-")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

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
