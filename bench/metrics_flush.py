"""100,000 metric records appended from a training thread while the metrics
task of an ObjectDetectionTrainingSession flushes them to the platform
emulator, against a plain Python loop doing the same job: a list swapped
under a lock and one POST per flush with urllib3.  Both post the same
experiment message to the same emulator (in a process of its own), at the
same interval; each side is timed from the start of the training to the end
of its last flush, and the emulator checks that every record arrived exactly
once.

    PYTHONPATH=<build>/stage python3 bench/metrics_flush.py
The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round.  Last line: ratio = the median over
the rounds of velto time / plain time.
"""
import asyncio
import json
import multiprocessing
import os
import sys
import tempfile
import threading
import time

import _paths  # noqa: F401
import _rounds

COUNT = 100_000
INTERVAL = 0.05


def record(i):
    return {"epoch": i // 1000, "step": i, "loss": 1.0 / (i + 1), "accuracy": 0.5}


def serve(pipe):
    """The platform emulator in its own process; answers "records <id>" with
    the steps it received for that experiment, in order."""
    from emulator import Platform, training_routes

    with Platform() as platform:
        pipe.send(platform.base_url)
        while True:
            command = pipe.recv()
            if command == "stop":
                return
            experiment_id = command.split()[1]
            steps = []
            for event in training_routes.events(platform, "metrics"):
                if event["experiment_id"] == experiment_id:
                    steps.extend(r["step"] for r in event["body"]["content"]["data"]["content"])
            pipe.send(steps)


class Algorithm:
    """Trains by appending COUNT records to its logger."""

    logger = None

    def set_logger(self, logger):
        self.logger = logger

    def get_code_path(self):
        return ""

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        log = self.logger.log_metrics
        for i in range(COUNT):
            log(record(i))

    def unload(self):
        pass


def run_velto(base_url, experiment_id):
    from velto.__internal.connectors import machines

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    ended = loop.create_future()

    async def stopped(*args, **kwargs):
        ended.set_result(time.perf_counter())

    async def nothing(*args, **kwargs):
        pass

    session = machines.ObjectDetectionTrainingSession(
        "p-1", "k-1", loop.run_until_complete, loop.create_task, nothing, stopped, nothing, nothing, nothing,
        nothing, nothing, {"experiment_id": experiment_id})
    session.algorithm = Algorithm()
    session.running = True
    began = time.perf_counter()
    loop.run_until_complete(session.start_training("d", experiment_id, "e", {}, None, {"convert_to_tfjs": False},
                                                   INTERVAL, ""))
    end = loop.run_until_complete(ended)
    loop.close()
    return end - began


def run_plain(base_url, experiment_id):
    import urllib3

    url = f"{base_url}/projects/p-1/training/sessions/k-1/experiments/{experiment_id}/metrics/update/"
    headers = {"Content-Type": "application/json", "Authorization": "Token bench-token"}
    pool = urllib3.PoolManager()
    lock = threading.Lock()
    state = {"buffer": [], "training": True}

    def train():
        for i in range(COUNT):
            r = record(i)
            with lock:
                state["buffer"].append(r)
        state["training"] = False

    def flush():
        with lock:
            batch, state["buffer"] = state["buffer"], []
        if batch:
            body = {"content": {"subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
                                "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_METRICS_UPDATE",
                                         "content": batch, "experiment_id": experiment_id}}}
            pool.request("POST", url, body=json.dumps(body).encode(), headers=headers)

    began = time.perf_counter()
    thread = threading.Thread(target=train)
    thread.start()
    while state["training"]:
        flush()
        time.sleep(INTERVAL)
    flush()
    end = time.perf_counter()
    thread.join()
    return end - began


def main():
    os.environ["VELTO_HOME"] = tempfile.mkdtemp(prefix="velto-bench-")
    from velto.__internal.connectors import config
    from velto.__internal.data.persistance import accounts

    parent, child = multiprocessing.Pipe()
    server = multiprocessing.Process(target=serve, args=(child,), daemon=True)
    server.start()
    base_url = parent.recv()
    config.API_BASE_URL = base_url
    accounts.save("bench", "bench-token", True)

    def check(experiment_id):
        parent.send(f"records {experiment_id}")
        steps = parent.recv()
        if steps != list(range(COUNT)):
            raise SystemExit(f"experiment {experiment_id}: {len(steps)} records arrived, "
                             f"{len(set(steps))} distinct, in order: {steps == sorted(steps)}")

    experiments = iter(range(100, 1_000_000))

    def side(run):
        experiment_id = next(experiments)
        elapsed = run(base_url, experiment_id)
        check(experiment_id)
        return elapsed

    rounds = _rounds.Rounds()
    try:
        for _ in rounds:
            rounds.run(velto=lambda: side(run_velto), other=lambda: side(run_plain))
    finally:
        parent.send("stop")
        server.join(10)
    print(f"{COUNT} records from a training thread, flushed every {INTERVAL} s; every record arrived once")
    rounds.report("velto session metrics task", "Python loop, lock swap + urllib3")
    print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    sys.exit(main())
