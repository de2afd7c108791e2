import asyncio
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


class Ticker:
    """Counts the turns of the running event loop while its `async with`
    block runs: a task that sleeps 10 ms at a time, cancelled at the end."""

    def __init__(self):
        self.ticks = 0
        self._task = None

    async def _run(self):
        while True:
            await asyncio.sleep(0.01)
            self.ticks += 1

    async def __aenter__(self):
        self._task = asyncio.create_task(self._run())
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()


@pytest.fixture
def ticker():
    """Makes a `Ticker`: tests that block off the loop check with it that
    the loop kept running meanwhile."""
    return Ticker
