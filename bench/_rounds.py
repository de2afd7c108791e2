"""Rounds for benchmarks on a busy machine.

A single run swings by a third here when other work shares the machine, and
a side timed a minute after the other sees another load.  So each benchmark
runs its two sides in turns, round after round, the side that goes first
changing every round, takes the ratio of each round (both sides of a round
saw about the same load) and reports the median of those ratios, which one
disturbed round cannot move.

    rounds = Rounds()                       # BENCH_ROUNDS=<n> for more rounds (never fewer than 5)
    for _ in rounds:
        rounds.run(velto=run_velto, other=run_other)   # each returns its time in seconds
    rounds.report("velto", "zipfile")       # per-round figures, the load average
    print(f"ratio: {rounds.ratio():.3f}")
"""
import os
import statistics

MIN_ROUNDS = 5


def rounds_wanted(default=MIN_ROUNDS):
    """The number of rounds: BENCH_ROUNDS when set, never fewer than five."""
    try:
        wanted = int(os.environ.get("BENCH_ROUNDS", default))
    except ValueError:
        wanted = default
    return max(MIN_ROUNDS, wanted)


def load_average():
    """The 1, 5 and 15 minute load averages, as /proc/loadavg gives them."""
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


class Rounds:
    """Figures of two sides taken in turns, times as a rule (a rate will do:
    the video bench gives frames per second); `ratio` is the median of the
    per-round ratios velto / other."""

    def __init__(self, count=None):
        self.count = rounds_wanted() if count is None else max(MIN_ROUNDS, count)
        self.velto = []
        self.other = []
        self.loads = []

    def __iter__(self):
        return iter(range(self.count))

    def run(self, velto, other):
        """One round: both sides once, velto first in even rounds and the
        other side first in odd ones.  Returns the two times."""
        if len(self.velto) % 2 == 0:
            v = velto()
            o = other()
        else:
            o = other()
            v = velto()
        self.add(v, o)
        return v, o

    def add(self, velto_time, other_time):
        """Records one round measured by the caller."""
        self.velto.append(velto_time)
        self.other.append(other_time)
        self.loads.append(load_average().split()[0])

    def ratios(self):
        return [v / o for v, o in zip(self.velto, self.other)]

    def ratio(self):
        return statistics.median(self.ratios())

    def median(self, side):
        return statistics.median(self.velto if side == "velto" else self.other)

    def report(self, velto_name="velto", other_name="other", unit=1.0, unit_name="s", digits=3):
        """Prints one line per round and the medians; figures are multiplied
        by `unit` and shown with `unit_name`."""
        width = max(len(velto_name), len(other_name))
        for i, (v, o, load) in enumerate(zip(self.velto, self.other, self.loads), 1):
            print(f"  round {i}: {velto_name} {v * unit:.{digits}f} {unit_name}, "
                  f"{other_name} {o * unit:.{digits}f} {unit_name}, ratio {v / o:.3f} (load {load})")
        print(f"  median {velto_name:<{width}} {self.median('velto') * unit:.{digits}f} {unit_name}")
        print(f"  median {other_name:<{width}} {self.median('other') * unit:.{digits}f} {unit_name}")
        print(f"  {len(self.velto)} rounds, load average now {load_average()}")
