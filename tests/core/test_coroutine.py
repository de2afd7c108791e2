"""The C++ coroutine type seen from asyncio."""
import asyncio
import gc
import subprocess
import sys
import textwrap

import pytest

import _velto_coretest as t


async def py_value(value, delay=0.0):
    await asyncio.sleep(delay)
    return value


async def awaiting_a_future(value):
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.001, fut.set_result, value)
    return await t.await_one(fut)


def run(coro):
    return asyncio.run(coro)


def test_is_a_coroutine_that_runs_only_when_awaited():
    log = []
    coro = t.cleanup_on_cancel(asyncio.sleep(0), log)
    assert asyncio.iscoroutine(coro)
    assert log == []  # nothing ran yet
    assert run(coro) is None
    assert log == ["started", "finished"]
    assert coro.__name__ == "cleanup_on_cancel"


def test_never_awaited_coroutine_is_dropped_without_running():
    log = []
    sleeper = asyncio.sleep(0)
    coro = t.cleanup_on_cancel(sleeper, log)
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        del coro
        gc.collect()
    assert log == []
    sleeper.close()


@pytest.mark.parametrize(
    "make",
    [
        lambda: t.immediate(5),
        lambda: t.await_one(py_value(5, 0.001)),
        lambda: t.await_one(t.await_one(py_value(5))),
        lambda: awaiting_a_future(5),
    ],
    ids=["immediate", "python-coroutine", "nested-cxx", "future"],
)
def test_results_through_every_kind_of_awaitable(make):
    assert run(make()) == 5

    async def via_task():
        return await asyncio.create_task(make())

    assert run(via_task()) == 5


def test_python_awaits_cxx_awaiting_python():
    async def outer():
        inner = t.await_all([py_value(1, 0.001), asyncio.sleep(0, 2), t.immediate(3)])
        return await inner

    assert run(outer()) == [1, 2, 3]


def test_gather_wait_for_and_shield():
    async def main():
        a = await asyncio.gather(t.immediate(1), t.await_one(py_value(2, 0.001)))
        b = await asyncio.wait_for(t.await_one(py_value(3)), 1)
        c = await asyncio.shield(t.immediate(4))
        return a, b, c

    assert run(main()) == ([1, 2], 3, 4)


def test_cancel_at_suspension_point_runs_cleanup_and_propagates():
    log = []

    async def main():
        task = asyncio.create_task(t.cleanup_on_cancel(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    run(main())
    assert log == ["started", "cleanup"]


def test_cancellation_can_be_caught():
    async def main():
        task = asyncio.create_task(t.catch_cancel(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        return await task

    assert run(main()) == "caught"


def test_wait_for_time_out_cancels_the_cxx_coroutine():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(t.cleanup_on_cancel(asyncio.sleep(10), log), 0.02)

    run(main())
    assert log == ["started", "cleanup"]


def test_python_exception_keeps_type_message_and_identity():
    err = KeyError("the key")

    async def boom():
        await asyncio.sleep(0)
        raise err

    async def main():
        with pytest.raises(KeyError) as info:
            await t.await_one(t.await_one(boom()))
        return info.value

    assert run(main()) is err


@pytest.mark.parametrize(
    "make, exc_type, message",
    [
        (lambda: t.raise_value_error("bad value"), ValueError, "bad value"),
        (lambda: t.raise_runtime("std failure"), RuntimeError, "std failure"),
    ],
)
def test_cxx_exceptions_surface_as_python_exceptions(make, exc_type, message):
    with pytest.raises(exc_type, match=message):
        run(make())


def test_cxx_catches_exception_but_not_base_exceptions():
    async def raising(exc):
        raise exc

    assert run(t.catch_exception(raising(OSError("no route")))) == ("OSError", "no route")
    assert run(t.catch_exception(py_value(7))) == (None, 7)
    for exc in (KeyboardInterrupt(), SystemExit(3)):
        with pytest.raises(type(exc)):
            run(t.catch_exception(raising(exc)))


def test_generator_protocol():
    # send/throw/close as a driver such as asyncio uses them.
    coro = t.await_one(asyncio.sleep(0))
    with pytest.raises(TypeError):
        coro.send(1)  # a just-started coroutine takes only None
    assert coro.send(None) is None  # sleep(0) yields once
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = t.immediate((1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)  # a tuple result stays one value

    coro = t.immediate(1)
    with pytest.raises(ValueError, match="thrown"):
        coro.throw(ValueError("thrown"))  # never started: it never runs
    coro.close()


def test_close_throws_generator_exit_at_the_suspension_point():
    log = []

    class Tick:
        def __await__(self):
            yield "tick"

    async def waits():
        try:
            await Tick()
            await Tick()
        finally:
            log.append("inner closed")

    coro = t.await_one(waits())
    assert coro.send(None) == "tick"  # values yielded below pass up unchanged
    coro.close()
    assert log == ["inner closed"]
    coro.close()  # closing twice is harmless


def test_not_awaitable_object_raises_type_error_at_the_await():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        run(t.await_one(42))


def test_task_repr_names_the_coroutine():
    async def main():
        task = asyncio.create_task(t.await_one(asyncio.sleep(0)))
        text = repr(task)
        await task
        return text

    assert "await_one" in run(main())


def test_many_awaits_keep_memory_and_reference_counts_stable():
    sentinel = object()

    async def many(n):
        for _ in range(n):
            await t.immediate(sentinel)
            await t.await_one(asyncio.sleep(0))

    async def main():
        await many(1000)  # warm up free lists
        gc.collect()
        before_refs = sys.getrefcount(sentinel)
        before_total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
        import tracemalloc

        tracemalloc.start()
        await many(20_000)
        gc.collect()
        current, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert sys.getrefcount(sentinel) == before_refs
        if before_total is not None:
            assert abs(sys.gettotalrefcount() - before_total) < 100
        return current

    assert run(main()) < 256 * 1024


def test_many_cancellations_leave_no_growing_state():
    async def main():
        for _ in range(2000):
            task = asyncio.create_task(t.await_one(asyncio.sleep(10)))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        return len(asyncio.all_tasks())

    assert run(main()) == 1


def test_assertion_check_honours_optimisation():
    # Without -O the check raises AssertionError with the message; with -O
    # neither the condition nor the message is consulted.
    script = textwrap.dedent(
        """
        import _velto_coretest as t
        calls = []
        def cond():
            calls.append("cond"); return False
        def msg():
            calls.append("msg"); return "hint"
        try:
            t.check(cond, msg)
            print("passed", calls)
        except AssertionError as e:
            print("raised", e, calls)
        """
    )
    plain = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert plain.stdout.strip() == "raised hint ['cond', 'msg']"
    opt = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True)
    assert opt.stdout.strip() == "passed []"


@pytest.mark.parametrize(
    "value",
    [{"b": 1, "a": [1.5, None, True]}, "é\n\"", [1e100, -0.0, 10**20], {}],
)
def test_json_is_byte_exact_with_python(value):
    import json

    assert t.json_dumps(value) == json.dumps(value)


def test_print_goes_through_current_stdout(capsys):
    t.print("hello")
    assert capsys.readouterr().out == "hello\n"
