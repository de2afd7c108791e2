"""The core's JSON writer: plain values are written in C++, byte for byte as
json.dumps writes them with its defaults; every other value goes, whole, to
json.dumps itself, so its text, errors and messages stay the interpreter's."""
import collections
import enum
import json
import math
import os
import random
import sys

import numpy as np
import pytest

import _velto_coretest as t


class CountingEncoder:
    """Stands in for json's default encoder (which json.dumps with its
    defaults uses) and counts the values handed to it."""

    def __init__(self, real):
        self.real = real
        self.values = []

    def encode(self, value):
        self.values.append(value)
        return self.real.encode(value)


@pytest.fixture
def dumps_calls(monkeypatch):
    counting = CountingEncoder(json._default_encoder)
    monkeypatch.setattr(json, "_default_encoder", counting)
    return counting.values


class Text(str):
    pass


class Number(float):
    pass


class Count(int):
    pass


class Colour(enum.IntEnum):
    RED = 1


class Items(list):
    pass


def nested(depth):
    value = [1.5]
    for _ in range(depth):
        value = [value]
    return value


PLAIN = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 0.0, -0.0, 1.5, "", "plain",
    [], (), {}, [[]], [{}], {"a": {}},
    {"b": 1, "a": [1.5, None, True, False], "c": (1, "x"), "d": {"nested": [{"k": -2.5e-7}]}},
    ["é\n\"\\", "\x00\x1f\x7f", "\ud800", "\U0001f600", "日本"],
    {"épée": "\u2028", "\x7f": "\udfff\ud83d"},
    {"epoch": 3, "step": 3001, "loss": 1 / 3002, "accuracy": 0.5},
    [float("nan"), float("inf"), -float("inf")],
    nested(40),
]


@pytest.mark.parametrize("value", PLAIN, ids=range(len(PLAIN)))
def test_plain_values_are_written_in_cpp_as_json_dumps_writes_them(value, dumps_calls):
    expected = json._default_encoder.real.encode(value)
    assert t.json_dumps(value) == expected
    assert dumps_calls == []


OTHER = [
    Text("x"), Number(1.5), Count(3), Colour.RED, Items([1]), collections.OrderedDict(a=1),
    {1: "int key"}, {1.5: "float key"}, {None: 1, True: 2, False: 3}, {Text("k"): 1},
    2**63, -(2**63) - 1, 10**30,
    nested(200),
    # one value that is not plain, deep inside an otherwise plain value
    {"a": [1, 2, {"b": (3, [Number(0.1)])}]},
    [1, 2, {"big": 2**64}],
]


@pytest.mark.parametrize("value", OTHER, ids=range(len(OTHER)))
def test_other_values_go_whole_to_json_dumps(value, dumps_calls):
    expected = json._default_encoder.real.encode(value)
    assert t.json_dumps(value) == expected
    assert len(dumps_calls) == 1 and dumps_calls[0] is value


def circular():
    value = {"a": []}
    value["a"].append(value)
    return value


@pytest.mark.parametrize(
    "make",
    [circular, lambda: [1, b"bytes"], lambda: {"a": {1, 2}}, lambda: {(1, 2): 1}, lambda: [object()],
     lambda: nested(sys.getrecursionlimit() + 100)],
    ids=["circular", "bytes", "set", "tuple key", "object", "too deep"],
)
def test_errors_are_json_dumps_own(make):
    value = make()
    with pytest.raises(Exception) as expected:
        json.dumps(value)
    with pytest.raises(expected.type) as got:
        t.json_dumps(value)
    assert str(got.value) == str(expected.value)


EDGE_FLOATS = [
    0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
    -1.7976931348623157e308, 1e16, 1e22, 1e23, 9999999999999998.0, 1e15, 123456789012345680.0, 2.0**53,
    2.0**53 + 2, 2.0**63, 2.0**64, 0.1, 0.2, 0.30000000000000004, 1 / 3, 2 / 3, 0.001, 0.0001, 0.00001,
    0.00012345, 1.2345e-5, 1e-7, 1.0, 10.0, 100.0, 1e5, 1.5e300, 4.35, 0.5, 123.456, 1e100, 1e-100, 1e308,
    1e-308, 1e-320, 9007199254740993.0, 5e-310, math.pi, math.e, float("nan"), float("inf"), -float("inf"),
]


def test_edge_floats():
    values = EDGE_FLOATS + [-x for x in EDGE_FLOATS]
    for x in values:
        assert t.json_dumps(x) == json.dumps(x), repr(x)
    assert t.json_dumps(values) == json.dumps(values)


def first_difference(values):
    for v in values:
        if t.json_dumps(v) != json.dumps(v):
            return repr(v)
    return "none found value by value"


def compare_in_bulk(values, seed, dumps_calls):
    ours, theirs = t.json_dumps(values), json.dumps(values)
    assert len(dumps_calls) == 1 and dumps_calls.pop() is values  # only the reference went through it
    if ours != theirs:
        pytest.fail(f"seed {seed}: first value written differently: {first_difference(values)}")


def random_doubles(rng, count):
    """Every kind of double: random bit patterns (all exponents, subnormals,
    NaN payloads), short decimals at every scale, integral values around
    the point where the layout changes, and neighbours of powers of ten."""
    quarter = count // 4
    bits = rng.integers(0, 2**64, size=quarter, dtype=np.uint64, endpoint=False).view(np.float64)
    # a few digits at every scale where the layout changes: m / 10**k and
    # m * 10**k are correctly rounded while 10**k is exact (k <= 22)
    mantissas = rng.integers(1, 10**7, size=quarter).astype(np.float64)
    powers_of_ten = rng.integers(-22, 23, size=quarter)
    exact = 10.0 ** np.abs(powers_of_ten)
    short = np.where(powers_of_ten < 0, mantissas / exact, mantissas * exact)
    integral = np.floor(rng.random(quarter) * 10.0 ** rng.integers(0, 22, size=quarter))
    powers = 10.0 ** rng.integers(-320, 309, size=quarter)
    near = np.nextafter(powers, np.where(rng.random(quarter) < 0.5, np.inf, -np.inf))
    signs = np.where(rng.random(quarter) < 0.5, -1.0, 1.0)
    return np.concatenate([bits, short * signs, integral * signs, near]).tolist()


def test_a_million_random_doubles_as_json_dumps_writes_them(dumps_calls):
    seed = int.from_bytes(os.urandom(4), "little")
    values = random_doubles(np.random.default_rng(seed), 1_000_000)
    compare_in_bulk(values, seed, dumps_calls)


def test_random_64_bit_ints_as_json_dumps_writes_them(dumps_calls):
    seed = int.from_bytes(os.urandom(4), "little")
    rng = np.random.default_rng(seed)
    values = rng.integers(-(2**63), 2**63 - 1, size=100_000, dtype=np.int64, endpoint=True).tolist()
    values += [v >> int(s) for v, s in zip(values[:50_000], rng.integers(0, 63, size=50_000))]
    compare_in_bulk(values, seed, dumps_calls)


def random_text(rng, length):
    """One long text from code points of every class that json escapes or
    keeps: printable ASCII with quotes and backslashes, controls, DEL,
    Latin-1, the rest of the basic plane, lone surrogates of both halves
    and astral characters."""
    ranges = [(0x20, 0x7f), (0x22, 0x23), (0x5c, 0x5d), (0x00, 0x20), (0x7f, 0x80), (0x80, 0x100),
              (0x100, 0xd800), (0xd800, 0xe000), (0xe000, 0x10000), (0x10000, 0x110000)]
    weights = np.array([30, 3, 3, 8, 2, 10, 10, 6, 8, 8], dtype=float)
    kind = rng.choice(len(ranges), size=length, p=weights / weights.sum())
    lows = np.array([r[0] for r in ranges])[kind]
    highs = np.array([r[1] for r in ranges])[kind]
    points = lows + (rng.random(length) * (highs - lows)).astype(np.int64)
    return points.astype("<u4").tobytes().decode("utf-32-le", "surrogatepass")


def random_strings(rng, text, count):
    """Slices of `text`: each slice is its own string, stored in the
    narrowest form its characters allow (ASCII, Latin-1, two or four bytes
    per character), as the interpreter does."""
    starts = rng.integers(0, len(text) - 40, size=count)
    lengths = rng.integers(0, 40, size=count)
    return [text[s:s + n] for s, n in zip(starts.tolist(), lengths.tolist())]


def test_random_strings_as_json_dumps_writes_them(dumps_calls):
    seed = int.from_bytes(os.urandom(4), "little")
    rng = np.random.default_rng(seed)
    mixed = random_strings(rng, random_text(rng, 400_000), 100_000)
    ascii_only = random_strings(rng, "".join(map(chr, rng.integers(0, 128, size=100_000).tolist())), 50_000)
    latin = random_strings(rng, "".join(map(chr, rng.integers(0, 256, size=100_000).tolist())), 50_000)
    strings = mixed + ascii_only + latin
    compare_in_bulk(strings, seed, dumps_calls)
    keyed = dict(zip(strings, range(len(strings))))
    compare_in_bulk(keyed, seed, dumps_calls)


def test_random_nested_values_as_json_dumps_writes_them(dumps_calls):
    seed = random.SystemRandom().getrandbits(32)
    rnd = random.Random(seed)
    leaves = [None, True, False, 0, -7, 2**62, 3.25, -1e-9, 1e21, float("nan"), "", "ké\"y", "\U0001f600\x00"]

    def make(depth):
        roll = rnd.random()
        if depth > 6 or roll < 0.4:
            return rnd.choice(leaves)
        size = rnd.randrange(5)
        if roll < 0.6:
            return [make(depth + 1) for _ in range(size)]
        if roll < 0.75:
            return tuple(make(depth + 1) for _ in range(size))
        return {rnd.choice(["a", "b", "é", "", "x" * rnd.randrange(4)]) + str(i): make(depth + 1)
                for i in range(size)}

    compare_in_bulk([make(0) for _ in range(3000)], seed, dumps_calls)
