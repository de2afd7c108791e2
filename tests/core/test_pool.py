import asyncio
import time

import pytest

import _velto_coretest as ct


def test_jobs_run_in_parallel_off_the_loop(ticker):
    async def main():
        started = time.monotonic()
        async with ticker() as loop_turns:
            results = await asyncio.gather(*(ct.pool_sleep(0.2, i) for i in range(4)))
        return results, time.monotonic() - started, loop_turns.ticks

    results, elapsed, ticks = asyncio.run(main())
    assert results == [0, 1, 2, 3]
    assert elapsed < 0.7  # not one after another
    assert ticks > 5      # the loop kept running meanwhile


def test_job_error_becomes_the_python_error():
    with pytest.raises(OSError, match="job failed"):
        asyncio.run(ct.pool_sleep(0, 1, fail=True))


def test_cancellation_reaches_the_job():
    before = ct.cancel_seen()

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ct.pool_sleep(5, 1), 0.05)
        deadline = time.monotonic() + 2
        while ct.cancel_seen() == before and time.monotonic() < deadline:
            await asyncio.sleep(0.01)

    asyncio.run(main())
    assert ct.cancel_seen() == before + 1
