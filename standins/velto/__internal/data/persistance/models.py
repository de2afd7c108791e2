"""Records of the account store."""


class Account:
    """A stored account.  `id` is given by the store when the record is added."""

    __tablename__ = "accounts"
    # column name -> SQL declaration; `id` is the primary key
    __columns__ = {
        "username": "TEXT NOT NULL",
        "token": "TEXT NOT NULL",
        "is_main": "INTEGER NOT NULL DEFAULT 1",
        "project_key": "TEXT",
    }

    def __init__(self, username, token, is_main=True, project_key=None):
        self.id = None
        self.username = username
        self.token = token
        self.is_main = bool(is_main)
        self.project_key = project_key

    def __repr__(self):
        # never shows the token
        return f"<Account id={self.id} username={self.username!r} is_main={self.is_main}>"
