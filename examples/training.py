"""Main-job section: a short object-detection training session, end to end
against the local platform emulator.

The platform holds an algorithm (code archive and pretrained weights) and a
small dataset of shapes.  The machine registers, connects, and the platform
sends a training START over the websocket: the machine installs the
algorithm, downloads and translates the dataset, trains on a thread of its
own, and the metrics appear here as the platform receives them; the
experiment ends with the platform's finished notification.  Needs a
logged-in user and connectors_config pointed at the emulator
(examples/machine.py does both).
"""
import asyncio

from emulator import training_routes
from emulator.algorithm_routes import add_algorithm
from emulator.training_routes import zip_bytes
from emulator.machine_routes import machine_side
from velto.__internal.connectors import config as connectors_config
from velto.__internal.connectors import constants
from velto.__internal.utils import log

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"


def run(platform, section):
    section("training session")
    from velto.__internal.connectors import machines  # makes the event loop re-entrant

    add_algorithm(platform, "shapes-trainer", subfield="object-detection", label_format="yolo",
                  code=zip_bytes({"trainer/__init__.py": b"# the algorithm's code\n"}),
                  weights={("v1", "coco", "default", "best"): (b"pretrained weights", ["square", "bar"])})
    training_routes.add_dataset(platform, "project-7", "shapes", training_routes.detection_dataset(count=1500))
    connectors_config.WS_API_BASE_URL = platform.ws_url

    asyncio.set_event_loop(asyncio.new_event_loop())
    machine_uuid = machines.register("project-key-1", {"name": "demo-trainer"})
    client = machines.MachineClient(machine_uuid)
    client.connect()
    loop = client.loop
    side = machine_side(platform)
    side.start({
        "experiment_id": 7,
        "update_interval": 0.1,
        "download_parallel_files_count": 2,
        "algorithm": {"path_name": "shapes-trainer", "version_path_name": "v1"},
        "dataset": "shapes",
        "experiment": "demo",
        "weights": "coco",
        "setup": [{"key": "epochs", "value": 30}, {"key": "batch_size", "value": 4}],
        "hyperparameters": [{"key": "learning_rate", "value": 0.5}],
    }, key="session-7", project_id="project-7", channel="demo-channel", subfield=constants.OBJECT_DETECTION,
        namespace=constants.TRAINING_SESSION)

    shown = 0

    def show_metrics():
        nonlocal shown
        records = training_routes.metrics_records(platform)
        for r in records[shown:]:
            log.info(f"platform got metrics: epoch {r['epoch']:2d}  loss {r['loss']:.4f}  "
                     f"accuracy {r['accuracy']:.2f}  mean IoU {r['mean_iou']:.3f}")
        shown = len(records)

    async def follow():
        receiver = loop.create_task(client.ws.recieve())
        try:
            async with asyncio.timeout(120):
                while not training_routes.events(platform, "finished"):
                    show_metrics()
                    await asyncio.sleep(0.05)
                show_metrics()
        finally:
            receiver.cancel()
            await asyncio.gather(receiver, return_exceptions=True)

    loop.run_until_complete(follow())
    events = [e["event"] for e in training_routes.events(platform)]
    log.info(f"the platform's experiment notifications: started, {events.count('metrics')} metrics posts, "
             f"{events[-1]}")
    words = [f["data"]["content"][len(PREFIX):] for f in side.frames()
             if f.get("data", {}).get("type") == PREFIX + constants.STATUS]
    log.info("status words the machine sent: " + ", ".join(words))
    log.success(f"training finished; the machine holds a session: {client.session is not None}")
    link = getattr(client.ws, "ws", None)
    if link is not None:
        loop.run_until_complete(asyncio.wait_for(link.close(), 5))
