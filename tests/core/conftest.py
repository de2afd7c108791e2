import gc
import time

import pytest

import _velto_coretest as ct


@pytest.fixture(autouse=True)
def no_leftovers():
    """Every core test leaves the core as it found it: coroutine frames,
    wakers, worker threads, pool jobs and links come back to their counts
    (waiting a little for threads and loops that are still winding down)."""
    gc.collect()
    before = ct.live_objects()
    yield
    deadline = time.monotonic() + 10
    while True:
        gc.collect()
        now = ct.live_objects()
        if now == before or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert now == before
