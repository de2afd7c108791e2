"""Coroutine functions and methods bound from C++: arguments, names and
behaviour as seen from Python."""
import asyncio

import pytest

import _velto_coretest as t


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, (1, None, 3)),
        ((1, 2), {}, (1, 2, 3)),
        ((), {"a": 1}, (1, None, 3)),
        ((1,), {"b": 2, "c": 4}, (1, 2, 4)),
        ((), {"c": 5, "b": 6, "a": 7}, (7, 6, 5)),
    ],
)
def test_function_takes_positional_keyword_and_default_arguments(args, kwargs, expected):
    assert run(t.arguments(*args, **kwargs)) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"arguments\(\) missing required argument: 'a'"),
        ((1, 2, 3), {}, r"arguments\(\) takes 2 positional arguments but 3 were given"),
        ((1,), {"a": 2}, r"arguments\(\) got multiple values for argument 'a'"),
        ((1,), {"d": 2}, r"arguments\(\) got an unexpected keyword argument 'd'"),
    ],
)
def test_function_refuses_arguments_that_do_not_fit(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        t.arguments(*args, **kwargs)


def test_undeclared_parameters_are_positional_only_and_converted():
    assert run(t.await_n(asyncio.sleep(0), 1)) is None
    with pytest.raises(TypeError, match="takes 2 positional arguments but 1 was given"):
        t.await_n(None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'n'"):
        t.await_n(None, n=2)
    with pytest.raises(TypeError, match="argument 2 has incompatible type 'str'"):
        t.await_n(None, "two")
    with pytest.raises(TypeError, match="argument 'fail' has incompatible type 'str'"):
        t.pool_sleep(0.0, 1, fail="no")


def test_function_names():
    fn = t.arguments
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("arguments", "arguments", "_velto_coretest")
    coro = fn(1)
    assert (coro.__name__, coro.__qualname__) == ("arguments", "arguments")
    coro.close()


def test_method_binds_to_instances_with_keywords_and_defaults():
    g = t.Greeter()
    assert run(g.greet("ann")) == (g, "ann", "!")
    assert run(g.greet(mark="?", name="bob")) == (g, "bob", "?")
    assert run(t.Greeter.greet(g, "cy")) == (g, "cy", "!")
    with pytest.raises(TypeError, match=r"Greeter.greet\(\) missing required argument: 'name'"):
        g.greet()
    with pytest.raises(TypeError, match=r"Greeter.greet\(\) got an unexpected keyword argument 'self'"):
        t.Greeter.greet(self=g, name="x")


def test_method_names_and_private_method_mangled_as_in_python():
    g = t.Greeter()
    assert (t.Greeter.greet.__name__, t.Greeter.greet.__qualname__) == ("greet", "Greeter.greet")
    assert t.Greeter.greet.__module__ == "_velto_coretest"
    coro = g.greet("x")
    assert (coro.__name__, coro.__qualname__) == ("greet", "Greeter.greet")
    coro.close()
    assert not hasattr(g, "__whisper")
    coro = g._Greeter__whisper()
    assert (coro.__name__, coro.__qualname__) == ("__whisper", "Greeter.__whisper")
    assert run(coro) is g


def test_task_repr_names_the_method_and_cancellation_reaches_the_await():
    async def main():
        inner = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(t.Greeter().wait(inner))
        await asyncio.sleep(0)
        text = repr(task)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return text, inner.cancelled()

    text, inner_cancelled = run(main())
    assert "coro=<Greeter.wait()" in text
    assert inner_cancelled


def test_arguments_are_released_once_the_coroutine_is_gone():
    import sys

    value = object()
    before = sys.getrefcount(value)
    for _ in range(100):
        run(t.arguments(value, b=value))
        t.arguments(value).close()
    with pytest.raises(TypeError):
        t.arguments(value, value, value)
    assert sys.getrefcount(value) == before
