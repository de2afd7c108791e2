import json
import os
import shelve
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import atexit, json, types
from velto.__internal.data.algorithm import usage
def algo(field, subfield, name):
    return types.SimpleNamespace(field_name=field, subfield_name=subfield, name=name)
def show():
    print(json.dumps({k: usage.get_shelve()[k] for k in sorted(usage.get_shelve().keys())}, sort_keys=True))
"""


@pytest.fixture
def run(tmp_path):
    """Runs a script in a fresh interpreter whose system folder is tmp_path."""
    def run(script, check=True):
        env = dict(os.environ, VELTO_HOME=str(tmp_path))
        return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=60, env=env, check=check)
    return run


def read_store(tmp_path):
    with shelve.open(str(tmp_path / "algorithms_usage"), "r") as store:
        return {k: store[k] for k in store.keys()}


NEW = {"inference_count": 0, "inference_time": 0}


def test_entries_are_created_level_by_level_and_reach_the_file(run, tmp_path):
    out = run("""
        print(usage.usage_shelve is None)
        usage.get_usage_from_shelve(algo("detection", "objects", "yolo"))
        show()
        usage.get_usage_from_shelve(algo("detection", "objects", "rcnn"))   # known field and subfield
        usage.get_usage_from_shelve(algo("detection", "faces", "yolo"))     # known field, new subfield
        usage.get_usage_from_shelve(algo("ocr", "text", "small"))
    """)
    first, created = out.stdout.splitlines()
    assert first == "True"
    assert json.loads(created) == {"detection": {"objects": {"yolo": NEW}}}
    assert list(NEW) == ["inference_count", "inference_time"]
    # nothing flushed the store but the exit hook
    assert read_store(tmp_path) == {
        "detection": {"objects": {"yolo": NEW, "rcnn": NEW}, "faces": {"yolo": NEW}},
        "ocr": {"text": {"small": NEW}},
    }


def test_known_entries_are_never_replaced(run, tmp_path):
    run("""
        usage.get_usage_from_shelve(algo("f", "s", "a"))
        usage.get_shelve()["f"]["s"]["a"]["inference_count"] = 7
        usage.get_usage_from_shelve(algo("f", "s", "a"))
    """)
    run("""
        usage.get_usage_from_shelve(algo("f", "s", "a"))
        usage.get_usage_from_shelve(algo("f", "s", "b"))
    """)
    assert read_store(tmp_path) == {"f": {"s": {"a": {"inference_count": 7, "inference_time": 0}, "b": NEW}}}


def test_store_is_opened_once_with_one_exit_hook(run):
    out = run("""
        before = atexit._ncallbacks()
        first = usage.get_shelve()
        second = usage.get_shelve()
        print(first is second, first is usage.usage_shelve, atexit._ncallbacks() - before)
    """)
    assert out.stdout.split() == ["True", "True", "1"]


def test_unopenable_store_is_silent_then_retried(run, tmp_path):
    out = run("""
        usage.config.algorithms_usage_shelve_path = %r
        print(usage.get_shelve(), usage.usage_shelve)
        try:
            usage.get_usage_from_shelve(algo("f", "s", "a"))
        except RuntimeError as e:
            print(e)
        del usage.config.algorithms_usage_shelve_path   # back to the system folder
        print(usage.get_shelve() is usage.usage_shelve is not None)
        usage.get_usage_from_shelve(algo("f", "s", "a"))
    """ % str(tmp_path / "missing" / "store"))
    assert out.stderr == ""
    assert out.stdout.splitlines() == [
        "None None",
        "the algorithm usage store could not be opened at " + str(tmp_path / "missing" / "store"),
        "True",
    ]
    assert read_store(tmp_path) == {"f": {"s": {"a": NEW}}}


def test_errors_pass_and_earlier_levels_stay(run, tmp_path):
    out = run("""
        try:
            usage.get_usage_from_shelve(types.SimpleNamespace(field_name="f", subfield_name="s"))
        except AttributeError as e:
            print("AttributeError", "name" in str(e))
    """)
    assert out.stdout.split() == ["AttributeError", "True"]
    assert read_store(tmp_path) == {"f": {"s": {}}}
