"""Resumable downloads and the file-sharing download, against the local
platform emulator's file routes."""
import asyncio
import ctypes
import errno
import fcntl
import hashlib
import os
import random
import re
import resource
import subprocess
import sys
import threading
import time

import psutil
import pytest

from emulator.http_routes import add_file
from probes import MALFORMED_ANSWERS, ScriptedPeer, fork_child, free_port, http_answer, reap
from velto.__internal.utils import http

MESSAGE = "connection error. Please check your internet connection and try again"


@pytest.fixture
def dest(tmp_path):
    return str(tmp_path / "file.bin")


def download(*args, **kwargs):
    return asyncio.run(http.download_file_from_url(*args, **kwargs))


def download_within(seconds, *args, **kwargs):
    """download(), ended by asyncio.TimeoutError after `seconds`."""
    async def bounded():
        await asyncio.wait_for(http.download_file_from_url(*args, **kwargs), seconds)

    return asyncio.run(bounded())


def ranges(platform):
    return [dict(r["headers"]).get("Range") for r in platform.requests if r["path"].startswith("/files/")]


def if_ranges(platform):
    return [dict(r["headers"]).get("If-Range") for r in platform.requests if r["path"].startswith("/files/")]


def content(path):
    with open(path, "rb") as f:
        return f.read()


DATA = os.urandom(300_000)


class TestTransfer:
    @pytest.mark.parametrize("with_progress_bar", [True, False])
    def test_fresh_download(self, platform, dest, capsys, with_progress_bar):
        url = add_file(platform, "a", DATA)
        assert download(url, dest, None, False, with_progress_bar=with_progress_bar) is None
        assert content(dest) == DATA and ranges(platform) == [None]
        out = capsys.readouterr().out
        if with_progress_bar:
            assert out.startswith("\n") and out.endswith("\n\n") and "293k/293k" in out
        else:
            assert out == ""

    @pytest.mark.parametrize("resume, existing, asked", [(True, None, 1), (True, b"part", 1), (False, b"part", 0),
                                                          (False, None, 0)])
    def test_file_exists_is_asked_when_the_attempt_may_resume(self, platform, dest, monkeypatch, resume, existing,
                                                               asked):
        url = add_file(platform, "a", DATA)
        if existing is not None:
            with open(dest, "wb") as f:
                f.write(DATA[:len(existing)])
        real = http.io_info
        calls = []

        class Info:
            def __getattr__(self, name):
                return getattr(real, name)

            def file_exists(self, path):
                calls.append(path)
                return real.file_exists(path)

        monkeypatch.setattr(http, "io_info", Info())
        download(url, dest, resume=resume, with_progress_bar=False)
        assert content(dest) == DATA and calls == [dest] * asked

    @pytest.mark.parametrize("resume, expected_range", [(True, "bytes=500-"), (False, None)])
    def test_existing_file(self, platform, dest, resume, expected_range):
        url = add_file(platform, "a", DATA)
        with open(dest, "wb") as f:
            f.write(DATA[:500] if resume else b"junk" * 1000)
        download(url, dest, resume=resume)
        assert content(dest) == DATA and ranges(platform) == [expected_range]

    def test_progress_reports(self, platform, dest):
        """Chunks 1.1 s apart: each later chunk brings one report, counted
        from 0 at the attempt's first report and divided by 1 second."""
        url = add_file(platform, "a", DATA[:3000], chunk_size=1000, chunk_delay=1.1)
        with open(dest, "wb") as f:
            f.write(DATA[:500])
        reports = []

        async def send(progress, channel):
            reports.append((list(progress.items()), channel))

        download(url, dest, {"send_download_progress": send, "channel_name": "chan"}, False)
        assert content(dest) == DATA[:3000]
        assert 1 <= len(reports) <= 2
        previous = 0
        for items, channel in reports:
            progress = dict(items)
            assert [k for k, _ in items] == ["total_size", "downloaded", "bytes_per_second"]
            assert channel == "chan" and progress["total_size"] == 3000
            assert progress["bytes_per_second"] == progress["downloaded"] - previous
            previous = progress["downloaded"]
        assert dict(reports[0][0])["downloaded"] >= 1500  # the stored part counts

    @pytest.mark.parametrize("remote", [
        {},
        {"channel_name": "c"},
        {"send_download_progress": "not callable", "channel_name": "c"},
        {"send_download_progress": lambda p, c: 1 / 0, "channel_name": "c"},
    ])
    def test_a_failing_report_is_dropped(self, platform, dest, remote):
        url = add_file(platform, "a", DATA[:2000], chunk_size=1000, chunk_delay=1.05)
        download(url, dest, remote, False, with_progress_bar=False)
        assert content(dest) == DATA[:2000]

    @pytest.mark.parametrize("known, ok", [(None, True), (len(DATA), True), (len(DATA) + 1, False)])
    def test_known_file_size(self, platform, dest, known, ok):
        """A shorter file fails the attempt (a longer one: TestKnownFileSize)."""
        url = add_file(platform, "a", DATA)
        if ok:
            download(url, dest, known_file_size=known)
        else:
            with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
                download(url, dest, known_file_size=known)
        assert content(dest) == DATA

    def test_no_content_length(self, platform, dest):
        url = add_file(platform, "a", DATA, no_length=True)
        download(url, dest)
        assert content(dest) == DATA

    @pytest.mark.parametrize("os_name, marks, not_marks", [("Windows", "#", "\u2588"), ("Linux", "\u2588", "#")])
    def test_bar_characters(self, platform, dest, capsys, monkeypatch, os_name, marks, not_marks):
        class System:
            @staticmethod
            def get_os_name():
                return os_name

        monkeypatch.setattr(http, "system", System)
        download(add_file(platform, "a", DATA), dest)
        out = capsys.readouterr().out
        assert marks in out and not_marks not in out

    @pytest.mark.parametrize("options, final", [
        # A total: percentage, cells, count/total (the unit only in the rate).
        ({}, r"100%\|\u2588+\| 293k/293k \[\d\d:\d\d<\d\d:\d\d, [\d.]+[kMG]?B/s\]"),
        # No total (no length announced): no cells.
        ({"no_length": True}, r"293kB \[\d\d:\d\d, [\d.]+[kMG]?B/s\]"),
    ])
    def test_bar_look(self, platform, dest, capsys, monkeypatch, options, final):
        monkeypatch.setenv("COLUMNS", "90")
        download(add_file(platform, "a", DATA, **options), dest)
        drawn = capsys.readouterr().out.split("\r")
        first, last = drawn[1], drawn[-1].rstrip("\n").rstrip()
        assert re.fullmatch(final, last), last
        if final.startswith("100"):
            assert re.fullmatch(r"  0%\| +\| 0\.00/293k \[00:00<\?, \?B/s\]", first), first
            assert len(last) == 90
        # A shorter line is padded to the longer one it replaces, by columns.
        assert all(len(line.rstrip("\n")) <= 90 for line in drawn)

    @pytest.mark.parametrize("with_progress_bar, ok, updates", [(False, True, 1), (True, True, 0), (False, False, 0)])
    def test_caller_bar(self, platform, dest, with_progress_bar, ok, updates):
        class Bar:
            count = 0

            def update(self, n):
                self.count += n

        bar = Bar()
        url = add_file(platform, "a", DATA, **({} if ok else {"status": 500}))
        try:
            download(url, dest, None, False, None, with_progress_bar, True, bar)
        except http.HttpConnectionException:
            assert not ok
        assert bar.count == updates

    @pytest.mark.parametrize("position", [3, 5, 6])
    def test_a_flag_whose_truth_fails(self, platform, dest, position):
        class Flag:
            def __bool__(self):
                raise ZeroDivisionError

        args = [add_file(platform, "a", DATA), dest, None, False, None, False, True, None]
        args[position] = Flag()
        with pytest.raises(ZeroDivisionError):
            download(*args)

    def test_arguments_are_checked_at_the_call(self, dest):
        with pytest.raises(TypeError):
            http.download_file_from_url("u", dest, None, False, None, True, True, None, "ninth")
        with pytest.raises(TypeError):
            http.download_file_from_url("u", dest, colour=1)


@pytest.fixture
def file_server(tmp_path):
    """A plain file server in a process of its own on 127.0.0.1, so that what
    this process does is the download's alone; put(name, data) serves data
    and gives its URL."""
    folder = tmp_path / "served"
    folder.mkdir()
    proc = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                             "--directory", str(folder)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        port = int(re.search(r"port (\d+)", proc.stdout.readline()).group(1))

        def put(name, data):
            (folder / name).write_bytes(data)
            return f"http://127.0.0.1:{port}/{name}"

        yield put
    finally:
        proc.kill()
        proc.wait()


def filesystem(path):
    """The type of the file system that holds `path` ("ext4", "tmpfs", ...)."""
    best, kind = "", ""
    with open("/proc/self/mounts") as f:
        for line in f:
            mount, fs = line.split()[1:3]
            if (path + "/").startswith(mount.rstrip("/") + "/") and len(mount) >= len(best):
                best, kind = mount, fs
    return kind


class CacheStat(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in ("cache", "dirty", "writeback", "evicted", "recently_evicted")]


def dirty_pages(path):
    """Pages of the file that wait in the page cache for the kernel's own
    write-back (cachestat(2))."""
    libc = ctypes.CDLL(None, use_errno=True)
    whole = (ctypes.c_uint64 * 2)(0, 0)
    stat = CacheStat()
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.syscall(451, fd, ctypes.byref(whole), ctypes.byref(stat), 0) != 0:
            pytest.skip("the kernel has no cachestat")
    finally:
        os.close(fd)
    return stat.dirty


class TestMemory:
    def test_batches_reuse_their_memory(self, file_server, dest):
        """The bytes pass through a few batches whose memory serves again:
        the process faults in far fewer fresh pages than the file has (a
        new batch each time costs a page fault for every 4 KiB received)."""
        size = 96 << 20
        data = random.Random(7).randbytes(size)
        download(file_server("warm.bin", data[:1 << 20]), dest, with_progress_bar=False)  # imports, first thread
        os.remove(dest)
        url = file_server("big.bin", data)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        download(url, dest, with_progress_bar=False)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
        assert content(dest) == data
        assert faults < (size // 4096) // 6

    def test_a_new_file_is_left_to_the_kernels_write_back(self, platform, dest):
        """The empty file that the destination lock made is written without
        being truncated first: on ext4, truncating a file to nothing, even
        an empty one, marks it as replaced, and its close then starts the
        write-out of the whole file and waits on the disk's queue."""
        if filesystem(os.path.dirname(dest)) != "ext4":
            pytest.skip("the write-out at close is ext4's")
        data = random.Random(8).randbytes(8 << 20)
        pages = len(data) // 4096
        download(add_file(platform, "a", data), dest, with_progress_bar=False)
        dirty = dirty_pages(dest)
        assert content(dest) == data
        assert dirty > pages // 2


class TestAnswers:
    """What the server answers decides what happens to the file."""

    @pytest.mark.parametrize("status", [404, 500])
    @pytest.mark.parametrize("existing", [None, b"kept"])
    def test_an_error_status_is_not_saved(self, platform, dest, status, existing):
        url = add_file(platform, "a", DATA, status=status)
        if existing is not None:
            with open(dest, "wb") as f:
                f.write(existing)
        with pytest.raises(http.HttpConnectionException):
            download(url, dest)
        assert (content(dest) if os.path.exists(dest) else None) == existing

    @pytest.mark.parametrize("options, told", [({"status": 404}, 404), ({"status": 403}, 403),
                                               ({"status": 503}, 503), ({"cuts": [123_456]}, None)])
    def test_a_failure_without_retry_tells_the_answer_status(self, platform, dest, options, told):
        url = add_file(platform, "a", DATA, **options)
        with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$") as caught:
            download(url, dest, retry=False, with_progress_bar=False)
        assert caught.value.status_code == told

    @pytest.mark.parametrize("no_length", [False, True])
    @pytest.mark.parametrize("max_size, refused", [(len(DATA), False), (len(DATA) - 1, True)])
    def test_a_file_past_max_size_fails_at_once(self, platform, dest, no_length, max_size, refused):
        """Announced by the answer's length or reached by its body, a file
        past `max_size` ends the download with OSError EFBIG, also with
        retry: one request, nothing written past the bound."""
        url = add_file(platform, "a", DATA, no_length=no_length, chunk_size=16_384)
        if refused:
            with pytest.raises(OSError) as caught:
                download(url, dest, retry=True, with_progress_bar=False, max_size=max_size)
            assert caught.value.errno == errno.EFBIG and caught.value.filename == dest
            assert len(platform.requests) == 1
            kept = content(dest) if os.path.exists(dest) else None
            # refused at the answer: no file; on the way: what came before the bound
            assert kept is None or (no_length and DATA.startswith(kept) and len(kept) <= max_size)
        else:
            download(url, dest, retry=True, with_progress_bar=False, max_size=max_size)
            assert content(dest) == DATA

    @pytest.mark.parametrize("max_size, size", [(-1, 0), (-(1 << 40), len(DATA))])
    def test_a_negative_max_size_is_refused(self, platform, dest, max_size, size):
        url = add_file(platform, "a", DATA[:size])
        with pytest.raises(ValueError, match="max_size"):
            download(url, dest, with_progress_bar=False, max_size=max_size)
        assert ranges(platform) == [] and not os.path.exists(dest)

    def test_an_empty_file_fits_a_max_size_of_nothing(self, platform, dest):
        download(add_file(platform, "a", b""), dest, with_progress_bar=False, max_size=0)
        assert content(dest) == b""

    @pytest.mark.parametrize("retry", [False, True])
    def test_a_known_size_past_max_size_fails_at_once(self, platform, dest, monkeypatch, retry):
        """The file the caller expects cannot fit: OSError EFBIG before any
        request, also with retry (no attempt could ever succeed)."""
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        url = add_file(platform, "a", DATA)

        async def bounded():
            call = http.download_file_from_url(url, dest, None, retry, len(DATA) + 1, with_progress_bar=False,
                                               max_size=len(DATA))
            await asyncio.wait_for(call, 10)

        with pytest.raises(OSError) as caught:
            asyncio.run(bounded())
        assert caught.value.errno == errno.EFBIG and caught.value.filename == dest
        assert ranges(platform) == [] and not os.path.exists(dest)

    @pytest.mark.parametrize("awaited", [False, True], ids=["answered", "awaited"])
    def test_check_size_bounds_the_file_by_what_has_come(self, platform, dest, awaited):
        """`check_size` is asked after each batch with the bytes written so
        far: the bound it answers (or an awaitable of it, awaited before the
        next batch is written) ends the download with EFBIG once passed
        (also with retry); an error it raises ends the call as it is."""
        url = add_file(platform, "a", DATA, no_length=True, chunk_size=16_384)
        asked = []

        def answer(value):
            async def later():
                await asyncio.sleep(0.01)
                return value()

            return later() if awaited else value()

        def bound(written):
            def value():
                asked.append(written)
                with open(dest, "rb") as f:
                    assert len(f.read()) == written
                return None if written < 100_000 else 150_000
            return answer(value)

        with pytest.raises(OSError) as caught:
            download(url, dest, retry=True, with_progress_bar=False, check_size=bound)
        assert caught.value.errno == errno.EFBIG and len(platform.requests) == 1
        assert asked == sorted(asked) and asked[-1] > 150_000 and os.path.getsize(dest) == asked[-1]

        def refuse(written):
            def value():
                raise ValueError(f"no file begins with {written} such bytes")
            return answer(value)

        with pytest.raises(ValueError, match="no file begins with"):
            download(url, dest, retry=True, with_progress_bar=False, resume=False, check_size=refuse)
        assert len(platform.requests) == 2
        download(url, dest, with_progress_bar=False, resume=False, check_size=lambda written: answer(lambda: None))
        assert content(dest) == DATA

    def test_a_whole_file_answer_to_a_range_rewrites(self, platform, dest):
        url = add_file(platform, "a", DATA, ignore_range=True)
        with open(dest, "wb") as f:
            f.write(b"\0" * 1000)
        download(url, dest)
        assert content(dest) == DATA and ranges(platform) == ["bytes=1000-"]

    @pytest.mark.parametrize("known", [None, len(DATA)])
    def test_range_past_the_end_of_a_complete_file(self, platform, dest, known):
        url = add_file(platform, "a", DATA)
        with open(dest, "wb") as f:
            f.write(DATA)
        download(url, dest, known_file_size=known)
        assert content(dest) == DATA and ranges(platform) == [f"bytes={len(DATA)}-"]

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("stale, known, asked", [
        # Longer than the server's file: the range past its end is refused
        # (416, its total below the stored size), and the file is asked for
        # again from its first byte.
        (DATA + b"extra", None, [f"bytes={len(DATA) + 5}-", None]),
        (os.urandom(len(DATA) * 2), None, [f"bytes={len(DATA) * 2}-", None]),
        # Past the size the caller knows: no range is asked for at all.
        (DATA + b"extra", len(DATA), [None]),
        (os.urandom(len(DATA) + 1), len(DATA), [None]),
    ], ids=["longer", "twice-as-long", "longer-than-known", "one-byte-past-known"])
    def test_a_stale_file_longer_than_the_servers_starts_again(self, platform, dest, monkeypatch, retry, stale, known,
                                                               asked):
        """A file left by a longer, older version of the download is not
        the server's file: it is written again from its first byte, with or
        without retry, and never taken as complete."""
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        url = add_file(platform, "a", DATA)
        with open(dest, "wb") as f:
            f.write(stale)

        async def bounded():
            await asyncio.wait_for(http.download_file_from_url(url, dest, None, retry, known,
                                                               with_progress_bar=False), 5)

        asyncio.run(bounded())
        assert ranges(platform) == asked and content(dest) == DATA


    def test_a_stale_file_whose_fresh_download_is_cut(self, platform, dest):
        """The refused range is not what failed the download: the cut of the
        whole file that followed is (no answer status), and its part is
        kept for the next call to resume."""
        url = add_file(platform, "a", DATA, cuts=[100_000])
        with open(dest, "wb") as f:
            f.write(DATA + b"extra")
        with pytest.raises(http.HttpConnectionException) as caught:
            download(url, dest, None, False, with_progress_bar=False)
        assert caught.value.status_code is None and content(dest) == DATA[:100_000]
        download(url, dest, None, False, with_progress_bar=False)
        assert content(dest) == DATA
        assert ranges(platform) == [f"bytes={len(DATA) + 5}-", None, "bytes=100000-"]


def partial_answer(first, last, total, body):
    """A 206 answer that gives `body` as the bytes first-last of a file of
    `total` bytes (its Content-Length: the body's own)."""
    return (f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {first}-{last}/{total}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


class TestPartialAnswers:
    """A part (206) completes the file only when it runs from the byte asked
    for to the file's end: its end + 1 is its total, the size the file must
    reach.  A shorter part is written where it belongs, and the attempt is
    incomplete, as a cut one is: retried from there with retry, a connection
    error without."""

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("kept, first, last, total, length", [
        # to a request without Range: the whole file as a part, or only its start
        (0, 0, 1023, 1024, 1024),
        (0, 0, 99, 1024, 100),
        (0, 0, 1023, 2048, 1024),  # a total unlike the range's end
        # a resume at 500: the rest, a part of it, or a body short of the range
        (500, 500, 1023, 1024, 524),
        (500, 500, 599, 1024, 100),
        (500, 500, 1023, 1024, 100),
    ], ids=["whole", "start-of-file", "total-past-the-end", "rest", "part-of-the-rest", "body-short-of-the-range"])
    def test_a_part_that_stops_short_of_the_end(self, dest, monkeypatch, retry, kept, first, last, total, length):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        if kept:
            with open(dest, "wb") as f:
                f.write(DATA[:kept])
        reached = kept + length
        whole = reached == last + 1 == total
        peer = ScriptedPeer([partial_answer(first, last, total, DATA[first:first + length]),
                             partial_answer(reached, total - 1, total, DATA[reached:total])])
        try:
            if whole or retry:
                download_within(5, peer.base_url + "/f", dest, None, retry, with_progress_bar=False)
                assert content(dest) == DATA[:total] and peer.requests == (1 if whole else 2)
            else:
                with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
                    download(peer.base_url + "/f", dest, None, False, with_progress_bar=False)
                assert content(dest) == DATA[:reached] and peer.requests == 1
        finally:
            peer.close()


A_VERSION = random.Random(21).randbytes(300_000)
B_VERSION = random.Random(22).randbytes(300_000)
DATES = ("Wed, 21 Oct 2015 07:28:00 GMT", "Thu, 22 Oct 2015 07:28:00 GMT")


def user_xattrs_work(folder):
    probe = os.path.join(folder, "xattr-probe")
    open(probe, "wb").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.remove(probe)


class TestVersions:
    """A resume asks for the rest of the version whose part is on disk
    (If-Range with its validator): a file changed meanwhile comes back
    whole instead of being stitched from two versions."""

    @pytest.mark.parametrize("changed", [True, False])
    @pytest.mark.parametrize("validators, sent", [
        ({"etag": ('"A"', '"B"')}, '"A"'),
        ({"last_modified": DATES}, DATES[0]),
        ({"etag": ('W/"A"', 'W/"B"'), "last_modified": DATES}, DATES[0]),
        # A weak tag alone can tell nothing for a range: nothing is sent,
        # and the versions cannot be told apart.
        ({"etag": ('W/"A"', 'W/"B"')}, None),
    ], ids=["etag", "last-modified", "weak-etag-and-last-modified", "weak-etag"])
    def test_a_file_changed_between_attempts(self, platform, dest, monkeypatch, changed, validators, sent):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        a = {key: pair[0] for key, pair in validators.items()}
        b = {key: pair[1] for key, pair in validators.items()}
        then = {"then": dict(data=B_VERSION, **b)} if changed else {}
        url = add_file(platform, "a", A_VERSION, cuts=[100_000], **then, **a)
        download_within(5, url, dest, None, True, len(A_VERSION), with_progress_bar=False)
        if not changed:
            expected = A_VERSION
        else:
            expected = B_VERSION if sent else A_VERSION[:100_000] + B_VERSION[100_000:]
        assert content(dest) == expected
        assert ranges(platform) == [None, "bytes=100000-"] and if_ranges(platform) == [None, sent]

    @pytest.mark.parametrize("changed", [True, False])
    def test_a_part_left_by_an_earlier_call(self, platform, dest, changed):
        """The validator of the part on disk is kept beside it, in an
        extended attribute of the file (its bytes are the part's alone),
        until the file is whole."""
        if not user_xattrs_work(os.path.dirname(dest)):
            pytest.skip("the file system keeps no user extended attributes")
        url = add_file(platform, "a", A_VERSION, cuts=[100_000], etag='"A"')
        with pytest.raises(http.HttpConnectionException):
            download(url, dest, None, False, with_progress_bar=False)
        assert content(dest) == A_VERSION[:100_000]
        if changed:
            add_file(platform, "a", B_VERSION, etag='"B"')
        download(url, dest, None, False, with_progress_bar=False)
        assert content(dest) == (B_VERSION if changed else A_VERSION)
        assert ranges(platform) == [None, "bytes=100000-"] and if_ranges(platform) == [None, '"A"']
        assert os.listxattr(dest) == []


class TestKnownFileSize:
    """With `known_file_size`, a file is complete at exactly that size: a
    longer one is refused as too large (OSError EFBIG), also with retry,
    as soon as the answer announces it or its body passes the size."""

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("size, known, no_length", [(2048, 1024, False), (2048, 1024, True),
                                                        (150, 100, False), (150, 100, True)])
    def test_a_longer_file_is_refused(self, platform, dest, monkeypatch, retry, size, known, no_length):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        url = add_file(platform, "a", DATA[:size], no_length=no_length)
        with pytest.raises(OSError) as caught:
            download_within(5, url, dest, None, retry, known, with_progress_bar=False)
        assert caught.value.errno == errno.EFBIG and caught.value.filename == dest
        # Nothing of another file is kept.
        assert ranges(platform) == [None] and not os.path.exists(dest)

    def test_a_longer_body_is_stopped_at_the_size(self, platform, dest):
        """Without a length, the transfer stops at the first bytes past the
        size, long before the server's end."""
        data = random.Random(12).randbytes(4 << 20)
        url = add_file(platform, "a", data, no_length=True, chunk_size=64 << 10, chunk_delay=0.02)
        with pytest.raises(OSError) as caught:
            download(url, dest, None, True, 1 << 20, with_progress_bar=False)
        assert caught.value.errno == errno.EFBIG
        assert platform.state["files"]["a"]["sent"] < len(data) // 2 and not os.path.exists(dest)

    def test_a_longer_rest_is_refused_and_the_part_kept(self, platform, dest):
        url = add_file(platform, "a", DATA[:2048])
        with open(dest, "wb") as f:
            f.write(DATA[:500])
        with pytest.raises(OSError) as caught:
            download(url, dest, None, True, 1024, with_progress_bar=False)
        assert caught.value.errno == errno.EFBIG
        assert ranges(platform) == ["bytes=500-"] and content(dest) == DATA[:500]


class TestMalformedAnswers:
    """An answer the client cannot read fails the attempt like a broken
    connection: the connection error without retry, the next attempt with."""

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("name", MALFORMED_ANSWERS)
    def test_a_failed_attempt(self, dest, monkeypatch, name, retry):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        peer = ScriptedPeer([MALFORMED_ANSWERS[name], http_answer(b"the file", "application/octet-stream")])
        try:
            if retry:
                download(peer.base_url + "/f", dest, None, True, with_progress_bar=False)
                assert content(dest) == b"the file" and peer.requests == 2
            else:
                with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
                    download(peer.base_url + "/f", dest, None, False, with_progress_bar=False)
                assert not os.path.exists(dest) and peer.requests == 1
        finally:
            peer.close()


def redirect_to(location):
    """An answer (302) that sends the client to `location`."""
    return (b"HTTP/1.1 302 Found\r\nLocation: " + location.encode() + b"\r\nContent-Length: 0\r\n"
            b"Connection: close\r\n\r\n")


class TestRefusals:
    """What no later attempt could mend ends the call at once, also with
    retry: one request, the caller's error, no file left."""

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("location, error", [
        # a scheme that libcurl does not follow: the address is refused
        ("gopher://127.0.0.1:{closed}/x", ValueError),
        ("unknown-scheme://127.0.0.1:{closed}/x", ValueError),
        # one that it follows: the closed port is a lost connection
        ("ftp://127.0.0.1:{closed}/x", http.HttpConnectionException),
        # an http target whose answer cannot be read is a failed attempt
        ("{peer}/g", http.HttpConnectionException),
    ], ids=["gopher", "unknown", "ftp", "http-0.9-at-the-target"])
    def test_a_redirect_to_a_scheme_that_is_not_followed(self, dest, monkeypatch, retry, location, error):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        peer = ScriptedPeer([])
        peer.answers = [redirect_to(location.format(closed=free_port(), peer=peer.base_url)),
                        MALFORMED_ANSWERS["http-0.9"]]

        async def bounded():
            await asyncio.wait_for(http.download_file_from_url(peer.base_url + "/f", dest, None, retry,
                                                               with_progress_bar=False), 5)

        try:
            if error is ValueError or not retry:
                with pytest.raises(error):
                    asyncio.run(bounded())
                assert peer.requests == (2 if "{peer}" in location else 1)
            else:  # retried
                with pytest.raises(asyncio.TimeoutError):
                    asyncio.run(bounded())
                assert peer.requests > 1
        finally:
            peer.close()
        assert not os.path.exists(dest)

    @pytest.mark.parametrize("answer", ["150000", 150000.0, b"1", object()], ids=["str", "float", "bytes", "object"])
    def test_a_check_size_that_answers_no_integer(self, platform, dest, monkeypatch, answer):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.01)
        url = add_file(platform, "a", DATA, chunk_size=16_384)

        async def bounded():
            await asyncio.wait_for(http.download_file_from_url(url, dest, None, True, with_progress_bar=False,
                                                               check_size=lambda written: answer), 5)

        with pytest.raises(TypeError, match="check_size"):
            asyncio.run(bounded())
        assert ranges(platform) == [None]

    @pytest.mark.parametrize("answer, refused", [(True, True), (1 << 80, False), (-(1 << 80), True),
                                                 (len(DATA), False), (len(DATA) - 1, True)])
    def test_a_check_size_that_answers_any_integer(self, platform, dest, answer, refused):
        """Integers of any size (and bool, an int) bound the file as they
        are."""
        url = add_file(platform, "a", DATA)
        if refused:
            with pytest.raises(OSError) as caught:
                download(url, dest, None, True, with_progress_bar=False, check_size=lambda written: answer)
            assert caught.value.errno == errno.EFBIG
        else:
            download(url, dest, None, True, with_progress_bar=False, check_size=lambda written: answer)
            assert content(dest) == DATA
        assert ranges(platform) == [None]


class TestInterruptions:
    def test_cut_without_retry_keeps_the_part_and_the_next_call_resumes(self, platform, dest, capsys):
        url = add_file(platform, "a", DATA, cuts=[123_456])
        with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
            download(url, dest, None, False)
        assert content(dest) == DATA[:123_456]
        out = capsys.readouterr().out  # an empty line, the stopped bar, an empty line
        assert out.startswith("\n\r") and out.endswith("]\n") and out.count("\n") == 2
        download(url, dest, None, False)
        assert content(dest) == DATA and ranges(platform) == [None, "bytes=123456-"]

    BIG = random.Random(7).randbytes(64 << 20)
    CUTS = sorted(random.Random(11).sample(range(1, len(BIG)), 5))

    def test_a_cut_with_retry_pauses_then_resumes_byte_identical(self, platform, dest, monkeypatch):
        """64 MiB, the connection cut once: after the pause the next attempt
        resumes from the bytes on disk."""
        assert http.DOWNLOAD_RETRY_INTERVAL == 5
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.3)
        url = add_file(platform, "big", self.BIG, cuts=self.CUTS[2:3])
        started = time.monotonic()
        download(url, dest, None, True, len(self.BIG))
        assert time.monotonic() - started >= 0.3
        assert hashlib.sha256(content(dest)).digest() == hashlib.sha256(self.BIG).digest()
        assert ranges(platform) == [None, f"bytes={self.CUTS[2]}-"]

    def test_many_cuts_without_retry_each_call_resumes_the_kept_part(self, platform, dest):
        url = add_file(platform, "big", self.BIG, cuts=self.CUTS)
        for cut in self.CUTS:
            with pytest.raises(http.HttpConnectionException, match=f"^{MESSAGE}$"):
                download(url, dest, None, False, len(self.BIG))
            assert os.path.getsize(dest) == cut
        download(url, dest, None, False, len(self.BIG))
        assert hashlib.sha256(content(dest)).digest() == hashlib.sha256(self.BIG).digest()
        assert ranges(platform) == [None] + [f"bytes={c}-" for c in self.CUTS]

    def test_cancellation_closes_and_keeps_the_part(self, platform, dest, capsys):
        url = add_file(platform, "a", DATA, stall_at=100_000)

        async def main():
            task = asyncio.ensure_future(http.download_file_from_url(url, dest, None, True))
            while not (os.path.exists(dest) and os.path.getsize(dest) == 100_000):  # stalled there
                await asyncio.sleep(0.01)
            capsys.readouterr()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

        asyncio.run(main())
        assert capsys.readouterr().out == ""
        assert content(dest) == DATA[:100_000]

    def test_cancellation_during_a_report_ends_the_download(self, platform, dest):
        url = add_file(platform, "a", DATA, chunk_size=10_000, chunk_delay=0.2)
        entered = []

        async def send(progress, channel):
            entered.append(progress)
            await asyncio.sleep(30)

        async def main():
            remote = {"send_download_progress": send, "channel_name": ""}
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(http.download_file_from_url(url, dest, remote, True), 1.6)

        asyncio.run(main())
        assert len(entered) == 1 and os.path.getsize(dest) < len(DATA)

    def test_a_waiting_report_holds_the_transfer(self, platform, dest):
        """Slow for the first second, then as fast as it goes: while the
        first report waits, the server can send only what the sockets and
        the download's few batches hold, far less than the file."""
        def most(path):  # the kernel's largest buffer of a TCP socket
            with open(path) as f:
                return int(f.read().split()[-1])
        # Receive buffers grow by themselves up to the first, send buffers
        # up to the second; the download holds a few MiB of its own.
        held = most("/proc/sys/net/ipv4/tcp_rmem") + most("/proc/sys/net/ipv4/tcp_wmem") + (8 << 20)
        data = random.Random(3).randbytes(max(64 << 20, held + (24 << 20)))
        spec_name = "held"
        url = add_file(platform, spec_name, data, chunk_size=64 << 10, chunk_delay=0.1, delay_until=1 << 20)
        spec = platform.state["files"][spec_name]
        during = []

        async def send(progress, channel):
            if not during:
                before = spec.get("sent", 0)
                await asyncio.sleep(1.5)
                during.append(spec.get("sent", 0) - before)

        download(url, dest, {"send_download_progress": send, "channel_name": ""}, False, with_progress_bar=False)
        assert content(dest) == data
        assert during and during[0] < held

    def test_keyboard_interrupt_is_download_cancelled(self, platform, dest):
        url = add_file(platform, "a", DATA, chunk_size=1000, chunk_delay=1.05)

        async def send(progress, channel):
            raise KeyboardInterrupt

        with pytest.raises(Exception) as info:
            download(url, dest, {"send_download_progress": send, "channel_name": ""}, True)
        assert type(info.value) is Exception and str(info.value) == "download cancelled"
        assert len(ranges(platform)) == 1


class CallerError(Exception):
    pass


class CallerStop(BaseException):
    """Not an Exception: a progress report does not drop it."""


class TestCallerHooks:
    """The caller's code that a download calls (its bar, its progress
    reports) may raise.  Such an error ends the call as it is: the same
    object, not retried, not wrapped; and the download leaves what any
    interrupted one leaves: the part on disk (resumed by the next call), no
    transfer running, the destination free."""

    @staticmethod
    def bar(raised, at):
        class Bar:
            count = 0

            def update(self, n):
                self.count += n
                if self.count == at:
                    raise raised

        return Bar()

    @staticmethod
    def remote(raised, at):
        reports = []

        async def send(progress, channel):
            reports.append(progress)
            if len(reports) == at:
                raise raised

        return {"send_download_progress": send, "channel_name": ""}

    @staticmethod
    def client_connections(port):
        return [c for c in psutil.Process().net_connections(kind="tcp")
                if c.raddr and c.raddr.port == port and c.status == psutil.CONN_ESTABLISHED]

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("hook, raised, at", [
        # The caller's bar, advanced by one per downloaded file: at its
        # first file, and at a later one (it counted an earlier download).
        ("bar", CallerError, 1),
        ("bar", CallerError, 2),
        ("bar", KeyboardInterrupt, 1),
        # The progress reports, once a second: an error of the Exception
        # kind is dropped (test_a_failing_report_is_dropped), the others end
        # the download at the first report or a later one.
        ("report", CallerStop, 1),
        ("report", CallerStop, 2),
    ])
    def test_an_error_of_the_callers_code_ends_the_call_as_it_is(self, platform, dest, monkeypatch, retry, hook,
                                                                  raised, at):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.2)
        error = raised("the caller's")
        if hook == "bar":
            bar, remote = self.bar(error, at), None
            url = add_file(platform, "a", DATA)
            for earlier in range(1, at):
                download(add_file(platform, f"earlier{earlier}", DATA), f"{dest}.{earlier}", None, retry, None,
                         False, True, bar)
        else:
            bar, remote = None, self.remote(error, at)
            url = add_file(platform, "a", DATA, chunk_size=20_000, chunk_delay=0.35)
        with pytest.raises(raised) as info:
            download(url, dest, remote, retry, None, False, True, bar)
        assert info.value is error
        assert ranges(platform)[-1:] == [None]  # one request: no retry
        kept = content(dest)
        assert kept == DATA[:len(kept)] and (hook == "bar" or 0 < len(kept) < len(DATA))
        # The destination is free, the transfer stopped (its connection
        # closed), and the next call resumes from the part on disk.
        with open(dest, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        deadline = time.monotonic() + 5
        while self.client_connections(platform.port) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert self.client_connections(platform.port) == []
        platform.requests.clear()
        add_file(platform, "a", DATA)  # now without pauses
        download(url, dest, None, False, with_progress_bar=False)
        assert content(dest) == DATA and ranges(platform) == [f"bytes={len(kept)}-"]


@pytest.fixture
def small_file_system(tmp_path):
    """A tmpfs of 64 KiB, mounted for the test (skipped where mounting is
    not allowed)."""
    folder = tmp_path / "small"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


class TestLocalErrors:
    """An error of the destination's own file system is not the network's:
    the call ends with the OSError (errno and path), also with retry.  A
    folder that does not exist stays a connection error."""

    @pytest.mark.parametrize("retry", [False, True])
    @pytest.mark.parametrize("where, err", [("full", errno.ENOSPC), ("read-only", errno.EROFS),
                                            ("directory", errno.EISDIR)])
    def test_a_write_error_ends_the_call(self, platform, tmp_path, request, monkeypatch, retry, where, err):
        """With retry, such an error was taken for a lost connection and the
        file fetched again every pause, for ever."""
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.2)
        if where == "directory":
            dest = str(tmp_path / "folder")
            os.mkdir(dest)
        else:
            folder = request.getfixturevalue("small_file_system")
            dest = str(folder / "file.bin")
            if where == "read-only":
                subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        url = add_file(platform, "a", DATA)
        with pytest.raises(OSError) as caught:
            download_within(3, url, dest, None, retry, with_progress_bar=False)
        assert caught.value.errno == err and caught.value.filename == dest
        assert len(ranges(platform)) == (1 if where == "full" else 0)

    @pytest.mark.parametrize("retry", [False, True])
    def test_a_missing_folder_is_a_connection_error(self, platform, tmp_path, monkeypatch, retry):
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.2)
        dest = str(tmp_path / "no such folder" / "file.bin")
        url = add_file(platform, "a", DATA)
        with pytest.raises(asyncio.TimeoutError if retry else http.HttpConnectionException):
            download_within(1, url, dest, None, retry, with_progress_bar=False)


class TestFileSharing:
    @pytest.fixture
    def drive(self, platform, monkeypatch):
        monkeypatch.setattr(http, "GOOGLE_DRIVE_DOWNLOAD_URL", platform.base_url + "/u/0/uc?export=download")
        platform.state["drive"] = {"files": {"file id": DATA}, "token": "secret-token", "cookies": [("other", "1")]}
        return platform.state["drive"]

    def test_confirmation_step(self, platform, drive, dest, capsys):
        with open(dest, "wb") as f:
            f.write(b"old content that is longer than nothing" * 10_000)
        assert http.download_file_from_google_drive("file id", dest, len(DATA)) is None
        assert content(dest) == DATA
        first, second = platform.requests
        assert first["query"] == [("export", "download"), ("id", "file id")]
        assert second["query"] == [("export", "download"), ("id", "file id"), ("confirm", "secret-token")]
        assert "download_warning_13058876669334088843_1ySZa=secret-token" in dict(second["headers"])["Cookie"]
        out = capsys.readouterr().out
        assert "secret-token" not in out and "293k/293k" in out

    @pytest.mark.parametrize("token", [None, ""])
    def test_without_a_token_the_first_answer_is_the_file(self, platform, drive, dest, token):
        drive["token"] = token
        http.download_file_from_google_drive(id="file id", destination=dest, total_size=None)
        assert content(dest) == DATA
        assert len(platform.requests) == 1

    def test_a_second_request_without_answer_leaves_the_file(self, platform, drive, dest, capsys):
        drive["drop_confirm"] = True
        with open(dest, "wb") as f:
            f.write(b"kept")
        with pytest.raises(ConnectionError):
            http.download_file_from_google_drive("file id", dest, len(DATA))
        assert content(dest) == b"kept" and len(platform.requests) == 2
        assert capsys.readouterr().out == ""

    def test_a_count_past_the_total_draws_no_cells(self, drive, dest, capsys, monkeypatch):
        monkeypatch.setenv("COLUMNS", "90")
        http.download_file_from_google_drive("file id", dest, 200_000)
        last = capsys.readouterr().out.split("\r")[-1].rstrip("\n").rstrip()
        assert re.fullmatch(r"293kB \[\d\d:\d\d, [\d.]+[kMG]?B/s\]", last), last

    def test_unreachable(self, drive, monkeypatch, dest):
        monkeypatch.setattr(http, "GOOGLE_DRIVE_DOWNLOAD_URL", "http://127.0.0.1:9/u/0/uc?export=download")
        with pytest.raises(ConnectionError):
            http.download_file_from_google_drive("file id", dest, None)


class TestBadPeersAndNeighbours:
    """Servers that answer otherwise than asked, slowly or not at all, and
    several downloads of one file."""

    @pytest.mark.parametrize("range_from, expected", [
        (0, DATA),     # the whole file as a part: written from the start
        (100, None),   # another part: the attempt fails, the file stays as it was
    ], ids=["from-the-start", "elsewhere"])
    def test_a_part_that_does_not_start_where_asked(self, platform, dest, range_from, expected):
        url = add_file(platform, "a", DATA, range_from=range_from)
        kept = DATA[:50_000]
        with open(dest, "wb") as f:
            f.write(kept)
        if expected is None:
            with pytest.raises(http.HttpConnectionException):
                download(url, dest, None, False, len(DATA))
            assert content(dest) == kept
        else:
            download(url, dest, None, False, len(DATA))
            assert content(dest) == expected
        assert ranges(platform) == ["bytes=50000-"]

    def test_two_downloads_of_one_file_take_turns(self, platform, dest):
        data = random.Random(5).randbytes(2 << 20)
        url = add_file(platform, "shared", data, chunk_size=256 << 10, chunk_delay=0.05)

        async def main():
            first = asyncio.ensure_future(http.download_file_from_url(url, dest, with_progress_bar=False))
            while not os.path.exists(dest) or os.path.getsize(dest) == 0:
                await asyncio.sleep(0.01)  # the first one is writing
            await http.download_file_from_url(url, dest, with_progress_bar=False)
            await first

        asyncio.run(main())
        assert content(dest) == data
        # The second one found the file complete.
        assert ranges(platform) == [None, f"bytes={len(data)}-"]

    def test_a_download_that_looked_before_the_first_one_made_the_file(self, platform, dest, monkeypatch):
        """B looks for the file before A has made it, and goes on only once
        A has returned: what B finds on disk under the destination's lock,
        not its earlier look, decides whether it resumes.  (Asking for the
        whole file again would truncate A's finished file; B's answer here
        breaks off after 16 KiB and would leave it cut.)"""
        data = random.Random(10).randbytes(2 << 20)
        url = add_file(platform, "shared", data, cuts=[None, 16 << 10])
        real = http.io_info
        b_looked, a_returned = threading.Event(), threading.Event()
        b_thread = []

        def locked(path):
            """Someone holds the destination's lock."""
            try:
                fd = os.open(path, os.O_RDONLY)
            except FileNotFoundError:
                return False
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return False
            except BlockingIOError:
                return True
            finally:
                os.close(fd)

        class Info:
            def __getattr__(self, name):
                return getattr(real, name)

            def file_exists(self, path):
                answer = real.file_exists(path)
                if threading.current_thread() is b_thread[0] and not b_looked.is_set():
                    b_looked.set()
                    if not locked(path):  # a look made outside the lock is held
                        a_returned.wait(10)
                return answer

        monkeypatch.setattr(http, "io_info", Info())
        outcome = []

        def run_b():
            try:
                download(url, dest, with_progress_bar=False)
                outcome.append("done")
            except Exception as e:
                outcome.append(repr(e))

        b_thread.append(threading.Thread(target=run_b))
        b_thread[0].start()
        try:
            assert b_looked.wait(10)
            download(url, dest, with_progress_bar=False)  # A
        finally:
            a_returned.set()
            b_thread[0].join(20)
        assert (outcome, len(content(dest))) == (["done"], len(data))
        assert content(dest) == data
        assert ranges(platform) == [None, f"bytes={len(data)}-"]

    def test_a_download_in_another_process_waits_for_the_first(self, platform, dest):
        import subprocess
        import sys

        data = random.Random(6).randbytes(2 << 20)
        # Slow enough that the other process starts well before the end.
        url = add_file(platform, "shared", data, chunk_size=128 << 10, chunk_delay=0.15)
        script = ("import asyncio, sys\nfrom velto.__internal.utils import http\n"
                  "asyncio.run(http.download_file_from_url(sys.argv[1], sys.argv[2], with_progress_bar=False))\n")

        async def main():
            first = asyncio.ensure_future(http.download_file_from_url(url, dest, with_progress_bar=False))
            while not os.path.exists(dest) or os.path.getsize(dest) == 0:
                await asyncio.sleep(0.01)
            proc = await asyncio.create_subprocess_exec(sys.executable, "-c", script, url, dest)
            assert await proc.wait() == 0
            await first

        asyncio.run(main())
        assert content(dest) == data
        assert ranges(platform) == [None, f"bytes={len(data)}-"]

    def test_a_forked_child_keeps_no_lock_of_its_parent(self, platform, dest, monkeypatch):
        """A process forked while a download holds the destination's lock (a
        data loader's worker, a prefork pool) holds none of it: the
        parent's retry of its cut download does not wait for the child,
        which lives on until the retry ended or the bound passed."""
        monkeypatch.setattr(http, "DOWNLOAD_RETRY_INTERVAL", 0.2)
        url = add_file(platform, "a", DATA, chunk_size=10_000, chunk_delay=0.02, cuts=[150_000])

        def child():
            # The platform runs in this process: the child lets its copies of
            # the platform's sockets go (they would keep the cut connection
            # open), and keeps every other descriptor it inherited.
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                        os.close(int(fd))
                except OSError:
                    pass
            time.sleep(60)

        async def main():
            task = asyncio.ensure_future(http.download_file_from_url(url, dest, None, True, with_progress_bar=False))
            while not os.path.exists(dest) or os.path.getsize(dest) == 0:
                await asyncio.sleep(0.01)  # the first attempt holds the lock
            pid = fork_child(child)
            try:
                await asyncio.wait_for(task, 10)
            finally:
                reap(pid, 0)

        asyncio.run(main())
        assert content(dest) == DATA and ranges(platform) == [None, "bytes=150000-"]

    def test_a_forked_child_downloading_the_file_waits_for_the_parent_only(self, platform, dest):
        """A child forked while its parent writes the destination downloads
        the same file: it waits for the parent's download, not for its own
        copy of the parent's lock, then finds the file complete."""
        data = random.Random(9).randbytes(1 << 20)
        url = add_file(platform, "shared", data, chunk_size=64 << 10, chunk_delay=0.05)

        def child():
            asyncio.run(http.download_file_from_url(url, dest, with_progress_bar=False))
            return content(dest) == data

        async def main():
            first = asyncio.ensure_future(http.download_file_from_url(url, dest, with_progress_bar=False))
            while not os.path.exists(dest) or os.path.getsize(dest) == 0:
                await asyncio.sleep(0.01)
            pid = fork_child(child)
            await first
            return pid

        assert reap(asyncio.run(main()), 10) == 0
        assert content(dest) == data
        assert ranges(platform) == [None, f"bytes={len(data)}-"]

    def test_a_failed_fresh_download_leaves_no_file(self, platform, dest):
        with pytest.raises(http.HttpConnectionException):
            download(add_file(platform, "a", DATA, status=500), dest)
        assert not os.path.exists(dest)

    def test_data_trickling_in_is_waited_for(self, platform, dest, monkeypatch):
        # A byte every 0.3 s, for longer than the bound: far below any
        # average speed, yet each wait for data is well within the bound.
        monkeypatch.setattr(http, "STALL_TIMEOUT", 1)
        url = add_file(platform, "a", DATA[:6], chunk_size=1, chunk_delay=0.3)
        download(url, dest, None, False, with_progress_bar=False)
        assert content(dest) == DATA[:6]

    def test_a_stall_fails_the_attempt_after_the_bound(self, platform, dest, monkeypatch):
        assert http.STALL_TIMEOUT == 30
        monkeypatch.setattr(http, "STALL_TIMEOUT", 1)
        url = add_file(platform, "a", DATA, stall_at=100_000)
        started = time.monotonic()
        with pytest.raises(http.HttpConnectionException):
            download(url, dest, None, False, with_progress_bar=False)
        assert time.monotonic() - started < 10
        assert content(dest) == DATA[:100_000]

    def test_a_nul_in_the_address_is_refused(self, platform, dest):
        with pytest.raises(ValueError, match="NUL"):
            download(add_file(platform, "a", DATA) + "\0x", dest)
        assert ranges(platform) == [] and not os.path.exists(dest)
