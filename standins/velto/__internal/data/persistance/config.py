"""The account store's unit of work: one `session` for the whole process.

The records live in an SQLite file under the package's system folder.  They
hold bearer tokens, so a write makes the folder owner-only (0700) and the file
owner-only (0600).  The file is opened on the first use of the session: for
reading only (nothing is made and no mode is changed, so a store on a
read-only mount, or an immutable file, is still read), and opened again for
writing by the first write.  An error of a store that cannot be read (a file
that is no SQLite database, say) names the file.  The store's path must name
a regular file or nothing: a FIFO, a device, a folder or a symbolic link
there is refused (`NotAStoreFile`) before anything opens it or changes its
mode.

    session.query(Account).filter_by(username="ana").one_or_none()
    session.query(Account).count()
    session.add(record); session.delete(record); session.commit()

Records handed out are the session's own objects (one per stored row): a
change made to one of them is written by the next commit, and only the
fields that changed are written, so a change of one field leaves the others
as the store holds them.  Pending changes are written into the open
transaction before every query, so a query sees them; `commit` makes them
durable.

A look-up followed by a write is one transaction against other processes
when it runs inside `begin()`: the store's write lock is taken before the
look-up and held until the commit, so no other process writes in between.

    with session.begin():
        record = session.query(Account).filter_by(username="ana").one_or_none()
        record.project_key = "p"
        session.commit()

Where no store exists yet, `begin()` makes none: the block's look-ups find
nothing, and a block that writes makes the store with its first write.  So
that the first write to a new store is one transaction too, such blocks of
all processes take turns on a lock of the folder that holds the system
folder, and a store that is still empty counts as none.

Making an account the main one (`make_main`) is one such transaction that
clears every other main flag, so logins made at the same time leave one main
account.

Reading never creates anything: while no file exists and nothing is pending,
a query answers as an empty store (the system folder's existence means the
setup has been run, so a look-up must not make it).  A write that fails rolls
the whole unit of work back, so the error reaches the caller once and the
session stays usable.

A store removed, renamed or replaced under the running process (a home
reset, then a login elsewhere) is noticed by the next operation outside a
transaction: the session lets its file go when the path no longer holds it
(compared by device and inode, one lstat per operation), drops the records
it read from it, and opens what the path holds now.
"""
import contextlib
import errno
import fcntl
import os
import sqlite3
import stat
import threading
import time
import urllib.parse

from velto.__internal.data import config as data_config
from velto.__internal.data.persistance.exceptions import MultipleResultsFound, NotAStoreFile


# Writers of other processes are waited for (a login in each, say) this many
# seconds.
_BUSY_TIMEOUT = 30


# What may lie at the store's path instead of a regular file, as named in the
# refusal.
_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device",
          stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a folder", stat.S_IFLNK: "a symbolic link"}


def _refused(mode, path):
    kind = _KINDS.get(stat.S_IFMT(mode), "no regular file")
    return NotAStoreFile(errno.EINVAL, f"the account store is {kind}, not a regular file", path)


def _store_file(path):
    """The status of the store's own file at `path` (a link is not
    followed), or None when there is none; anything there but a regular
    file is refused."""
    try:
        status = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    if not stat.S_ISREG(status.st_mode):
        raise _refused(status.st_mode, path)
    return status


def _open_for_writing(path):
    """Opens the store at `path` read-write, making it (and its folder) when
    missing: the folder owner-only, the file owner-only before SQLite opens
    it (its journal files take the same permissions).  The mode is set on
    the file opened without following a link and found regular, so nothing
    else ever gets it.  Gives the connection and the file's (device,
    inode)."""
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    if stat.S_IMODE(os.stat(folder).st_mode) != 0o700:
        os.chmod(folder, 0o700)
    _store_file(path)  # refused before it is opened: opening a device may act
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags, 0o600)
    except OSError as e:
        if e.errno == errno.ELOOP:  # a link made there since
            raise _refused(stat.S_IFLNK, path) from None
        raise
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise _refused(status.st_mode, path)
        if stat.S_IMODE(status.st_mode) != 0o600:
            os.fchmod(fd, 0o600)
    except NotAStoreFile:
        raise
    except OSError as e:
        raise OSError(e.errno, e.strerror, path) from None
    finally:
        os.close(fd)
    connection = sqlite3.connect(path, timeout=_BUSY_TIMEOUT, check_same_thread=False)
    return connection, (status.st_dev, status.st_ino)


def _open_for_reading(path, recovering=False):
    """Opens the existing store at `path` for reading: nothing is made and no
    mode is changed.  `recovering`: a writer that was killed left its
    rollback journal, which a connection opened read-only cannot play back;
    the file is then opened read-write without making anything (where it
    cannot be written, SQLite opens it read-only).  Gives the connection and
    the file's (device, inode)."""
    status = _store_file(path)
    if status is None:
        raise sqlite3.OperationalError("unable to open database file")
    uri = f"file:{urllib.parse.quote(path)}?mode={'rw' if recovering else 'ro'}"
    connection = sqlite3.connect(uri, uri=True, timeout=_BUSY_TIMEOUT, check_same_thread=False)
    return connection, (status.st_dev, status.st_ino)


@contextlib.contextmanager
def _turn_to_make(path):
    """The turn of a block that may make the store at `path`: an exclusive
    lock of the folder that holds the store's folder (the same folder for
    every process of this home, whether the store's folder exists or not),
    waited for as long as SQLite waits for a writer.  Yields False where that
    folder cannot be opened: the block has no turn then."""
    above = os.path.dirname(os.path.dirname(path))
    os.makedirs(above, exist_ok=True)
    try:
        fd = os.open(above, os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0))
    except PermissionError:
        yield False
        return
    try:
        deadline = time.monotonic() + _BUSY_TIMEOUT
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise sqlite3.OperationalError("database is locked") from None
                time.sleep(0.002)
        yield True
    finally:
        os.close(fd)  # lets the lock go


def _naming_the_file(error, path):
    """`error` (an SQLite error) again, with the store's path added to its
    message."""
    named = type(error)(f"{error}: {path!r}")
    for name in ("sqlite_errorcode", "sqlite_errorname"):
        if hasattr(error, name):
            setattr(named, name, getattr(error, name))
    return named


class Query:
    def __init__(self, session, model, criteria=None):
        self._session = session
        self._model = model
        self._criteria = dict(criteria or {})

    def filter_by(self, **criteria):
        for name in criteria:
            if name != "id" and name not in self._model.__columns__:
                raise AttributeError(f"{self._model.__name__} has no field {name!r}")
        return Query(self._session, self._model, {**self._criteria, **criteria})

    def all(self):
        return self._session._select(self._model, self._criteria)

    def one_or_none(self):
        found = self._session._select(self._model, self._criteria, limit=2)
        if len(found) > 1:
            raise MultipleResultsFound(f"more than one {self._model.__name__} matches {sorted(self._criteria)}")
        return found[0] if found else None

    def count(self):
        return self._session._count(self._model, self._criteria)


class Session:
    def __init__(self, path=None):
        self._path = path
        self._connection = None
        self._writable = False  # the connection was opened for writing
        self._file = None       # (path, device, inode) of the file the connection has open
        self._making = False    # a block's turn to make the store: its first write takes the lock
        self._lock = threading.RLock()
        self._tables = set()
        self._identity = {}    # (model, id) -> record
        self._synced = {}      # (model, id) -> field values as last written or read
        self._new = []
        self._deleted = []

    # -- public operations ---------------------------------------------
    def query(self, model):
        return Query(self, model)

    def add(self, record):
        with self._lock:
            if record.id is None and not any(r is record for r in self._new):
                self._new.append(record)

    def delete(self, record):
        with self._lock:
            if any(r is record for r in self._new):
                self._new = [r for r in self._new if r is not record]
            elif record.id is not None:
                self._deleted.append(record)

    def flush(self):
        with self._lock, self._errors_name_the_file():
            self._follow_the_file()
            if not self._pending():
                return
            try:
                self._flush()
            except BaseException:
                self.rollback()
                raise

    def _flush(self):
        with self._lock:
            connection = self._connect(write=True)
            for record in self._deleted:
                model = type(record)
                connection.execute(f"DELETE FROM {model.__tablename__} WHERE id = ?", (record.id,))
                self._identity.pop((model, record.id), None)
                self._synced.pop((model, record.id), None)
            self._deleted = []
            for key, record in self._identity.items():
                values = self._values(record)
                synced = self._synced[key]
                # only the fields changed here: the others may have been
                # written by another process since the record was read
                changed = [(name, value) for name, value, before in zip(key[0].__columns__, values, synced)
                           if value != before]
                if changed:
                    assignments = ", ".join(f"{name} = ?" for name, _ in changed)
                    connection.execute(f"UPDATE {key[0].__tablename__} SET {assignments} WHERE id = ?",
                                       (*(value for _, value in changed), record.id))
                    self._synced[key] = values
            for record in self._new:
                model = type(record)
                self._ensure_table(model)
                names = ", ".join(model.__columns__)
                marks = ", ".join("?" for _ in model.__columns__)
                values = self._values(record)
                cursor = connection.execute(f"INSERT INTO {model.__tablename__} ({names}) VALUES ({marks})", values)
                record.id = cursor.lastrowid
                self._identity[(model, record.id)] = record
                self._synced[(model, record.id)] = values
            self._new = []

    def commit(self):
        with self._lock, self._errors_name_the_file():
            self.flush()
            connection = self._connection
            if connection is None or not connection.in_transaction:
                return
            try:
                connection.commit()
            except BaseException:
                self.rollback()
                raise

    @contextlib.contextmanager
    def begin(self):
        """One write transaction on the store for the block: what was pending
        is committed first, on its own; then the store's write lock is taken
        (other processes' writers wait for it, and it waits for theirs), so
        the block's queries see what is stored now and nobody writes before
        the block's `commit`, which ends the transaction.  What the block
        leaves uncommitted is rolled back at its end, an error's included.
        Other threads of the process wait for the block.  While no store
        exists, the block waits for its turn to make one instead (a look-up
        that found nothing in no store at all would not stop another process
        from writing first), and its first write makes the store and takes
        its lock at once."""
        with self._lock:
            self.commit()
            with self._errors_name_the_file(), self._write_lock():
                connection = self._connection
                written = connection.total_changes if connection is not None else 0
                try:
                    yield self
                finally:
                    connection = self._connection
                    open_ = connection is not None and connection.in_transaction
                    if open_ and written == connection.total_changes and not self._pending():
                        # nothing was written: only the lock is let go, and the
                        # records handed out stay the session's own
                        connection.rollback()
                        self._tables.clear()
                    elif open_ or self._pending():
                        self.rollback()

    @contextlib.contextmanager
    def _write_lock(self):
        """The store's write lock for a block, or, while no store holds
        anything, the turn to make it (the store is made at once where no
        turn can be had)."""
        with contextlib.ExitStack() as stack:
            if (not self._stored() and stack.enter_context(_turn_to_make(self._database_path()))
                    and not self._stored()):
                self._making = True
                stack.callback(setattr, self, "_making", False)
            else:
                self._connect(write=True).execute("BEGIN IMMEDIATE")
            yield

    def make_main(self, model, username, token):
        """Makes the record of `username` the one main record, with `token`,
        in one transaction that other processes wait for: every other main
        flag is cleared, the record is updated (or added).  Records handed
        out before see the new values."""
        with self._lock, self._errors_name_the_file():
            with self.begin():  # a login makes the store
                connection = self._connect(write=True)
                self._ensure_table(model)
                table = model.__tablename__
                connection.execute(f"UPDATE {table} SET is_main = 0 WHERE is_main != 0 AND username != ?",
                                   (username,))
                cursor = connection.execute(f"UPDATE {table} SET token = ?, is_main = 1 WHERE username = ?",
                                            (token, username))
                if cursor.rowcount == 0:
                    record = model(username, token, True)
                    names = ", ".join(model.__columns__)
                    marks = ", ".join("?" for _ in model.__columns__)
                    connection.execute(f"INSERT INTO {table} ({names}) VALUES ({marks})", self._values(record))
                connection.commit()
            self._select(model, {})  # the records handed out take the stored values

    def rollback(self):
        with self._lock:
            if self._connection is not None:
                self._connection.rollback()
            self._new, self._deleted = [], []
            self._identity.clear()
            self._synced.clear()
            self._tables.clear()  # a table made inside the transaction is gone too

    # -- internals -------------------------------------------------------
    def _database_path(self):
        return self._path or data_config.accounts_database_path

    def _connect(self, write=False, recovering=False):
        """The open connection; with `write`, one opened for writing (a
        connection opened for reading is closed and the store opened again,
        made when missing; during a block's turn to make the store, its
        write lock is taken at once).  Without it, the store must exist.
        `recovering`: a connection for reading is opened again to play a
        killed writer's journal back."""
        if self._connection is not None and (self._writable or not (write or recovering)):
            return self._connection
        self._let_the_file_go()  # a connection for reading holds no transaction: nothing is lost
        path = self._database_path()
        self._connection, file_id = _open_for_writing(path) if write else _open_for_reading(path, recovering)
        self._file = (path, *file_id)
        self._writable = write
        if write and self._making:
            self._connection.execute("BEGIN IMMEDIATE")
        return self._connection

    def _let_the_file_go(self):
        if self._connection is not None:
            self._connection.close()
        self._connection, self._file, self._writable = None, None, False

    def _follow_the_file(self):
        """Outside a transaction, lets the open file go when its path holds
        it no more (removed, renamed, replaced): the records read from it
        are dropped with it (a change made to one of them is not written),
        added ones stay pending, and the next operation opens what the path
        holds now.  One lstat."""
        if self._connection is None or self._connection.in_transaction:
            return
        path, device, inode = self._file
        try:
            status = os.lstat(path)
        except (FileNotFoundError, NotADirectoryError):
            status = None
        except OSError:
            return  # cannot tell: the open file is kept
        if status is not None and (status.st_dev, status.st_ino) == (device, inode):
            return
        self._let_the_file_go()
        self._identity.clear()
        self._synced.clear()
        self._deleted = []
        self._tables.clear()

    def _stored(self):
        """True when there is a store to read: the file this session has
        open, or a regular file at the path that holds something (an empty
        one is a store that is being made, or was never written)."""
        if self._connection is not None:
            return True
        status = _store_file(self._database_path())
        return status is not None and status.st_size > 0

    def _read(self, sql, params=()):
        """The rows of the query `sql`.  A store that a killed writer left
        with its journal is played back first (by a connection opened
        read-write where the store can be written)."""
        try:
            return self._connect().execute(sql, params).fetchall()
        except sqlite3.DatabaseError as e:
            if self._writable or getattr(e, "sqlite_errorname", "") != "SQLITE_READONLY_ROLLBACK":
                raise
        return self._connect(recovering=True).execute(sql, params).fetchall()

    @contextlib.contextmanager
    def _errors_name_the_file(self):
        """SQLite's errors about the store (one that is no database, is
        damaged, cannot be opened or stays locked) name its file; a refused
        value (IntegrityError) is left as it is."""
        try:
            yield
        except sqlite3.IntegrityError:
            raise
        except sqlite3.DatabaseError as e:
            path = self._database_path()
            if repr(path) in str(e):
                raise
            raise _naming_the_file(e, path) from e

    def _pending(self):
        """True while a change waits for the next flush."""
        return bool(self._new or self._deleted) or any(
            self._values(record) != self._synced[key] for key, record in self._identity.items())

    def _ensure_table(self, model):
        if model not in self._tables:
            columns = ", ".join(f"{name} {kind}" for name, kind in model.__columns__.items())
            self._connect(write=True).execute(
                f"CREATE TABLE IF NOT EXISTS {model.__tablename__} (id INTEGER PRIMARY KEY AUTOINCREMENT, {columns})")
            self._tables.add(model)

    def _has_table(self, model):
        """True when the store holds the table of `model` (a read makes none:
        a store without it answers as an empty one)."""
        if model not in self._tables:
            if not self._read("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                              (model.__tablename__,)):
                return False
            self._tables.add(model)
        return True

    @staticmethod
    def _values(record):
        values = []
        for name in type(record).__columns__:
            value = getattr(record, name)
            values.append(int(bool(value)) if name == "is_main" else value)
        return tuple(values)

    def _where(self, model, criteria):
        if not criteria:
            return "", ()
        clauses, params = [], []
        for name, value in criteria.items():
            if name == "is_main":
                value = int(bool(value))
            clauses.append(f"{name} = ?")
            params.append(value)
        return " WHERE " + " AND ".join(clauses), tuple(params)

    def _select(self, model, criteria, limit=None):
        with self._lock, self._errors_name_the_file():
            self.flush()
            if not self._stored() or not self._has_table(model):
                return []
            where, params = self._where(model, criteria)
            names = ", ".join(model.__columns__)
            sql = f"SELECT id, {names} FROM {model.__tablename__}{where} ORDER BY id"
            if limit is not None:
                sql += f" LIMIT {int(limit)}"
            found = []
            for row in self._read(sql, params):
                key = (model, row[0])
                record = self._identity.get(key)
                if record is None:
                    record = model.__new__(model)
                    record.id = row[0]
                    self._identity[key] = record
                # the row is what the store holds now (our own changes were
                # flushed just above)
                for name, value in zip(model.__columns__, row[1:]):
                    setattr(record, name, bool(value) if name == "is_main" else value)
                self._synced[key] = self._values(record)
                found.append(record)
            return found

    def _count(self, model, criteria):
        with self._lock, self._errors_name_the_file():
            self.flush()
            if not self._stored() or not self._has_table(model):
                return 0
            where, params = self._where(model, criteria)
            return self._read(f"SELECT COUNT(*) FROM {model.__tablename__}{where}", params)[0][0]


session = Session()
