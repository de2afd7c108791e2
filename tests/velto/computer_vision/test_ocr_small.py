"""The small OCR model on the real Tesseract engine."""
import gc
import os
import re
import resource
import shutil
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import weakref

import numpy as np
import pytest
from PIL import Image

import pages

ENGLISH = ["Hello velto reader", "second line of text"]
GERMAN = ["Grüße aus München", "Straße und Übung"]
PROMPT = "\x1b[1m\x1b[36m[velto]\x1b[0m "


@pytest.fixture(scope="module")
def model():
    from velto.computer_vision import ocr

    return ocr.Small()


@pytest.fixture(scope="module")
def english():
    return pages.render(ENGLISH)


def run_child(script, *args):
    """Runs `script` in a child interpreter that finds the page helpers, with
    `args` as its arguments: a crash ends the child, never the test run."""
    support = os.path.dirname(pages.__file__)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), support, *args], capture_output=True,
                          text=True, timeout=120)


# For a child: a daemon thread that reads `page` with `model` again and
# again, `thread`, started once it has begun reading.  Its function has
# globals of its own: the thread does not keep the main module's alive.
DAEMON_READER = """
reading = threading.Event()
reader = {}
exec("def read(model, page, reading):\\n"
     "    while True:\\n"
     "        reading.set()\\n"
     "        model.read(page)\\n", reader)
thread = threading.Thread(target=reader["read"], args=(model, page, reading), daemon=True)
thread.start()
reading.wait(30)
"""


def tessdata():
    """The folder of the installed language data."""
    out = subprocess.run(["tesseract", "--list-langs"], capture_output=True, text=True, check=True).stdout
    return re.search(r'"(.*)"', out).group(1)


class TestConstruction:
    def test_prints_its_lines_and_holds_only_the_languages(self, ocr, capsys):
        model = ocr.Small()
        assert capsys.readouterr().out == (
            PROMPT + "loading the small OCR model...\n" + PROMPT + "small OCR model loaded successfully\n")
        assert list(vars(model)) == ["languages"]
        assert model.languages is not ocr.Small().languages

    def test_language_table(self, model):
        languages = model.languages
        assert len(languages) == 126
        assert list(languages) == sorted(languages)
        assert {code: languages[code] for code in ("eng", "osd", "equ", "chi_sim", "aze_cyrl", "kor_vert", "frk",
                                                    "deu_frak", "grc", "ell", "frm", "spa_old", "kmr", "tgl",
                                                    "afr", "yor")} == {
            "eng": "English", "osd": "Orientation and script detection module",
            "equ": "Math / equation detection module", "chi_sim": "Chinese - Simplified",
            "aze_cyrl": "Azerbaijani - Cyrilic", "kor_vert": "Korean (vertical)", "frk": "German - Fraktur",
            "deu_frak": "German - Fraktur (contrib)", "grc": "Greek, Ancient (to 1453) (contrib)",
            "ell": "Greek, Modern (1453-)", "frm": "French, Middle (ca.1400-1600)",
            "spa_old": "Spanish; Castilian - Old", "kmr": "Kurmanji (Kurdish - Latin Script)",
            "tgl": "Tagalog (new - Filipino)", "afr": "Afrikaans", "yor": "Yoruba"}


class TestWholeImage:
    @pytest.mark.parametrize("lines, language", [(ENGLISH, "eng"), (GERMAN, "deu")])
    def test_reads_as_the_command_line_does(self, model, lines, language, tmp_path):
        page, _ = pages.render(lines)
        pages.save_png(page, tmp_path / "page.png")
        # (one OpenMP thread: the same text, without the thread team's wait
        # on a busy machine)
        command_line = subprocess.run(["tesseract", str(tmp_path / "page.png"), "stdout", "-l", language,
                                       "--psm", "6"], capture_output=True, text=True, check=True,
                                      env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        text = model.read(page, language)
        assert text == "\n".join(lines) + "\n"  # the engine's text, untouched
        assert text == command_line

    def test_english_is_the_default(self, model):
        page, _ = pages.render(GERMAN)
        assert model.read(page) == model.read(page, "eng") != model.read(page, "deu")

    @pytest.mark.parametrize("convert", [
        lambda page: page[:, :, 0],                                     # grey
        lambda page: page[:, :, :1],                                    # grey, one channel
        lambda page: np.dstack([page, np.full(page.shape[:2], 255, np.uint8)]),  # RGBA
        lambda page: page[:, :, ::-1],                                  # a view with negative strides
        Image.fromarray,                                                # a PIL image
    ])
    def test_pixel_layouts(self, model, english, convert):
        page, _ = english
        assert model.read(convert(page)) == "\n".join(ENGLISH) + "\n"

    def test_blank_and_empty_images(self, model):
        assert model.read(pages.blank()) == ""
        assert model.read(np.zeros((0, 40, 3), np.uint8)) == ""

    @pytest.mark.parametrize("image, error", [
        (np.zeros((20, 20), np.float32), TypeError),
        (np.zeros((20, 20, 2), np.uint8), ValueError),
        (np.zeros((2, 20, 20, 3), np.uint8), ValueError),
        (np.zeros((1, 1_000_001), np.uint8), ValueError),   # far wider than the engine's images go
        ("page.png", TypeError),
    ])
    def test_bad_images(self, model, image, error):
        with pytest.raises(error):
            model.read(image)

    @pytest.mark.parametrize("shape", [(2, 32768), (32768, 2), (2, 50000)])
    def test_a_side_beyond_the_engine_s_limit_is_refused_before_it_reads(self, model, capfd, shape):
        with pytest.raises(ValueError, match="at most 32767 pixels a side"):
            model.read(np.full(shape, 255, np.uint8))
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("pixel, shape, error, message", [
        (np.zeros(3, np.uint8), (40000, 1000, 3), ValueError, "at most 32767 pixels a side"),
        (np.zeros(1, np.uint8), (23200, 23200), ValueError, "less than 2 GiB"),
        (np.zeros(1, np.float32), (8000, 8000), TypeError, "8-bit unsigned pixels"),
        (np.zeros(2, np.uint8), (8000, 8000, 2), ValueError, "1, 3 or 4 channels"),
        (np.zeros(3, np.uint8), (4, 4000, 4000, 3), ValueError, "height x width"),
    ], ids=["side", "bytes", "dtype", "channels", "dimensions"])
    def test_a_refused_view_is_not_copied(self, model, pixel, shape, error, message):
        """A view of 100 MB or more over a few bytes, not contiguous (its
        last axis reversed): refused as an array would be, without copying
        it first."""
        image = np.broadcast_to(pixel, shape)[..., ::-1]
        tracemalloc.start()  # numpy reports its arrays' memory to it
        try:
            with pytest.raises(error, match=message):
                model.read(image)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert peak < 1 << 20

    def test_sides_at_the_engine_s_limit_are_read(self, model, capfd):
        assert model.read(np.full((2, 32767), 255, np.uint8)) == ""
        assert model.read(np.full((32767, 2), 255, np.uint8)) == ""
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("language, with_detections", [
        ("", False), ("", True),
        ("~eng", False),        # every language excluded: the engine would load none either
        ("~eng+~deu", False),
    ])
    def test_a_language_that_names_none_is_refused(self, language, with_detections):
        out = run_child("""
            import sys
            sys.path.insert(0, sys.argv[1])
            import pages
            from velto.computer_vision import ocr
            page, boxes = pages.render(["Hello velto reader"])
            detections = [dict(boxes[0], **{"class": "a"})] if sys.argv[3] == "1" else None
            try:
                ocr.Small().read(page, sys.argv[2], detections)
            except ValueError as e:
                print("ValueError", e)
        """, language, "1" if with_detections else "0")
        assert out.returncode == 0, out.stdout + out.stderr
        assert out.stdout.splitlines()[-1:] == [f"ValueError language {language!r} names no language to read with"]

    def test_a_language_without_data_is_the_engine_s_error(self, model, english):
        with pytest.raises(RuntimeError, match="'xyz'"):
            model.read(english[0], "xyz")
        with pytest.raises(ValueError):
            model.read(english[0], "eng\0deu")

    def test_threads_share_a_model(self, model, english):
        results = []
        threads = [threading.Thread(target=lambda: results.append(model.read(english[0]))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == ["\n".join(ENGLISH) + "\n"] * 4


class TestEngines:
    def test_one_engine_per_language_for_the_model_s_life(self, ocr, english, tmp_path, monkeypatch):
        shutil.copy(f"{tessdata()}/eng.traineddata", tmp_path)
        monkeypatch.setenv("TESSDATA_PREFIX", str(tmp_path))
        model = ocr.Small()
        text = model.read(english[0])
        assert text == "\n".join(ENGLISH) + "\n"
        (tmp_path / "eng.traineddata").unlink()
        assert model.read(english[0]) == text  # the engine started by the first read is kept
        with pytest.raises(RuntimeError, match="'deu'"):
            model.read(english[0], "deu")       # another language needs its own
        with pytest.raises(RuntimeError, match="'eng'"):
            ocr.Small().read(english[0])       # and so does another model

        gone = weakref.ref(model)
        del model
        gc.collect()
        assert gone() is None
        for _ in range(20):  # new models (at recycled addresses, too) start afresh
            with pytest.raises(RuntimeError):
                ocr.Small().read(english[0])


    def test_a_forked_process_reads_after_its_parent(self):
        # The engine's OpenMP threads do not survive fork(): a worker forked
        # from a process that had read would wait for them forever.  The
        # first read runs on another thread than the fork.
        script = textwrap.dedent("""
            import os, sys, threading, time
            sys.path.insert(0, sys.argv[1])
            import pages
            from velto.computer_vision import ocr
            lines = sys.argv[2:]
            page, _ = pages.render(lines)
            model = ocr.Small()
            reader = threading.Thread(target=model.read, args=(page,))
            reader.start()
            reader.join()
            model.read(page)
            pid = os.fork()
            if pid == 0:
                text = "\\n".join(lines) + "\\n"
                os._exit(0 if model.read(page) == ocr.Small().read(page) == text else 1)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    print("exit", os.waitstatus_to_exitcode(status))
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, 9)
                print("hung")
        """)
        support = os.path.dirname(pages.__file__)
        out = subprocess.run([sys.executable, "-c", script, support, *ENGLISH], capture_output=True, text=True,
                             timeout=120)
        assert out.stdout.splitlines()[-1:] == ["exit 0"], out.stdout + out.stderr

    def test_a_child_forked_while_another_thread_reads_reads_with_the_same_model(self):
        # The reading thread holds its engine (and the engine's lock) when
        # the fork comes; the main thread can only fork while that thread is
        # inside the engine, since outside it holds the GIL.
        out = run_child("""
            import os, sys, threading, time
            sys.path.insert(0, sys.argv[1])
            import pages
            from velto.computer_vision import ocr
            lines = sys.argv[2:]
            page, _ = pages.render(lines * 6)
            line, _ = pages.render(lines[:1])
            model = ocr.Small()
            expected = model.read(line)
            reading = threading.Event()

            def reader():
                while True:
                    reading.set()
                    model.read(page)

            threading.Thread(target=reader, daemon=True).start()
            reading.wait(30)
            for _ in range(3):
                pid = os.fork()
                if pid == 0:
                    os._exit(0 if model.read(line) == expected else 1)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        print("exit", os.waitstatus_to_exitcode(status))
                        break
                    time.sleep(0.05)
                else:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    print("hung")
                    break
        """, *ENGLISH)
        ends = [line for line in out.stdout.splitlines() if line.startswith(("exit", "hung"))]
        assert ends == ["exit 0"] * 3, out.stdout + out.stderr

    def test_the_interpreter_exits_cleanly_while_a_thread_reads(self):
        # Finalization here lasts until the reading thread is gone or parked
        # for good (the object that waits for it goes with the main module's
        # globals), so the thread comes back from the engine while the
        # interpreter is being torn down.
        out = run_child(textwrap.dedent("""
            import os, sys, threading, time
            sys.path.insert(0, sys.argv[1])
            import pages
            from velto.computer_vision import ocr
            page, _ = pages.render(sys.argv[2:] * 6)
            model = ocr.Small()
        """) + DAEMON_READER + textwrap.dedent("""
            class UntilTheReaderIsDone:
                def __del__(self, name=f"/proc/self/task/{thread.native_id}/comm", open=open,
                            sleep=time.sleep, monotonic=time.monotonic):
                    deadline = monotonic() + 30
                    while monotonic() < deadline:
                        try:
                            with open(name) as comm:
                                if comm.read() == "parked at exit\\n":
                                    break
                        except OSError:
                            break  # gone
                        sleep(0.01)

            linger = UntilTheReaderIsDone()
            print("exiting", flush=True)
        """), *ENGLISH)
        assert (out.returncode, out.stdout.splitlines()[-1:], out.stderr) == (0, ["exiting"], ""), out.stderr

    @pytest.mark.parametrize("readers", [1, 2])
    def test_the_exit_waits_for_the_read_under_way_and_no_other(self, readers):
        # Daemon threads read a long page with one model again and again
        # (with two, one of them waits for the engine), and the main thread
        # ends half way through a read.  The exit may wait for the rest of
        # that read, not for a read that starts after it: once the main
        # thread is done, the process spends less CPU time than one whole
        # read takes (the engine reads on one thread).
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = run_child(textwrap.dedent("""
            import sys, threading, time
            sys.path.insert(0, sys.argv[1])
            import pages
            from velto.computer_vision import ocr
            page, _ = pages.render(sys.argv[2:] * 40)
            model = ocr.Small()
            model.read(pages.render(sys.argv[2:3])[0])  # the engine loads
            cpu, wall = time.process_time(), time.monotonic()
            model.read(page)
            cpu, wall = time.process_time() - cpu, time.monotonic() - wall
        """) + DAEMON_READER * readers + textwrap.dedent("""
            time.sleep(wall / 2)
            print(cpu, time.process_time(), flush=True)
        """), *ENGLISH)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        assert (out.returncode, out.stderr) == (0, ""), out.stderr
        one_read, at_the_end = map(float, out.stdout.splitlines()[-1].split())
        spent = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        assert spent - at_the_end < one_read, (spent - at_the_end, one_read)


class TestDetections:
    def detections(self, boxes, *classes):
        return [dict(box, **{"class": cls}) for box, cls in zip(boxes, classes)]

    def test_every_detection_read_when_no_classes_are_given(self, model, english):
        page, boxes = english
        detections = self.detections(boxes, "title", "body")
        detections[0]["text"] = "old"
        assert model.read(page, detections=detections) is detections
        assert [d["text"] for d in detections] == [line + "\n" for line in ENGLISH]

    def test_classes_choose_the_detections(self, model, english):
        page, boxes = english
        detections = self.detections(boxes, "title", "body")
        detections[0]["text"] = "old"
        assert model.read(page, "eng", detections, {"body"}) is detections
        assert [d.get("text") for d in detections] == ["old", ENGLISH[1] + "\n"]

    def test_the_language_applies_to_detections(self, model):
        page, boxes = pages.render(GERMAN)
        detections = self.detections(boxes, "a", "b")
        model.read(page, language="deu", detections=detections, classes=["a"])
        assert [d.get("text") for d in detections] == [GERMAN[0] + "\n", None]

    @pytest.mark.parametrize("detections, classes", [([], None), ([], ["a"]), ([{"class": "a"}], [])])
    def test_nothing_to_read_never_runs_the_engine(self, ocr, english, monkeypatch, detections, classes):
        monkeypatch.setattr(ocr.Small, "_Small__read", lambda *a: pytest.fail("engine ran"), raising=True)
        model = ocr.Small()
        before = [dict(d) for d in detections]
        assert model.read(english[0], detections=detections, classes=classes) is detections
        assert detections == before

    def test_errors_stop_the_walk(self, model, english):
        page, boxes = english
        detections = [dict(boxes[0], **{"class": "a"}), dict(boxes[1]), dict(boxes[0], **{"class": "a"})]
        with pytest.raises(KeyError, match="class"):
            model.read(page, detections=detections, classes=["a"])
        assert [d.get("text") for d in detections] == [ENGLISH[0] + "\n", None, None]

        no_box = [{"class": "a"}]
        with pytest.raises(KeyError):  # crop's own error
            model.read(page, detections=no_box)
