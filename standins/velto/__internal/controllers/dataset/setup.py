"""Dataset installation and translation for a training session.

    installer = DatasetInstaller(installation_args, remote=remote, retry=True,
                                 parallel_files_count=2)
    await installer.install()          # returns at once; poll installer.installing
    translator = DatasetTranslator(installation_args, remote=remote, retry=True)
    await translator.translate()       # returns at once; poll translator.translating

`installation_args` is the mapping of a training installation: "project_id",
"dataset", "field_path_name", "subfield_path_name" and, for the translator,
"label_format".  The installer asks the platform for the dataset's files,
downloads them (`parallel_files_count` at a time) and unpacks them into the
dataset's "raw" folder:

    <datasets folder>/<field>/<subfield>/<dataset>/raw/
        annotations.json, images/...

The translator writes the dataset in the algorithm's label format next to it:

    .../datasets/<dataset>/formats/<label format>/
        images/<name>            the images
        labels/<stem>.txt        one label file per image
        configuration.yaml       "name" and "classes"

Label formats: "yolo" (one line per object: class index, then centre x,
centre y, width and height relative to the image) and "text" (the image's
text).  Both steps run as a task on the loop current when they are built;
like the algorithm installer they never raise to their caller: a failure is
printed, a cancellation prints "dataset installation cancelled" (or
"dataset translation cancelled"), and the flag is cleared either way.
"""
import asyncio
import json
import os
import shutil
import threading

from velto.__internal.connectors import config, constants
from velto.__internal.data import config as data_config
from velto.__internal.utils import http, log
from velto.__internal.utils.io import operations as io_operations

RAW_FOLDER = "raw"
FORMATS_FOLDER = "formats"
COMPLETE_MARK = ".complete"
LABEL_FORMATS = ("yolo", "text")


class DatasetError(Exception):
    pass


def _path_part(value, what):
    """`value` as one folder name; platform input must not leave its folder."""
    text = value if isinstance(value, str) else None
    if not text or text in (".", "..") or "/" in text or "\\" in text or "\0" in text:
        raise DatasetError(f"invalid {what}: {value!r}")
    return text


def get_datasets_path(field_path_name, subfield_path_name):
    """The datasets folder of a subfield."""
    return data_config.get_subfield_datasets_path(_path_part(field_path_name, "field"),
                                                  _path_part(subfield_path_name, "subfield"))


def get_dataset_path(args):
    return os.path.join(get_datasets_path(args["field_path_name"], args["subfield_path_name"]),
                        _path_part(args["dataset"], "dataset name"))


def get_dataset_format_path(args):
    return os.path.join(get_dataset_path(args), FORMATS_FOLDER, _path_part(args["label_format"], "label format"))


async def _unzip_off_the_loop(archive, destination):
    """`unzip_file` on a thread, so the loop goes on meanwhile.  A
    cancellation stops the extraction at its next chunk and goes on once the
    thread has removed what it wrote."""
    stop = threading.Event()
    work = asyncio.ensure_future(asyncio.to_thread(io_operations.unzip_file, archive, destination, stop))
    try:
        await asyncio.shield(work)
    except asyncio.CancelledError:
        stop.set()
        await asyncio.wait([work])
        raise


async def _send_status(remote, word):
    if remote:
        await remote["send_status"](word, remote["channel_name"])


class _Step:
    """One background step on the loop current at construction."""

    def __init__(self, args, remote=None, retry=False):
        self.args = args
        self.remote = remote
        self.retry = retry
        self.task = None
        self.loop = asyncio.get_event_loop()

    async def cancel(self):
        if self.task is not None:
            self.task.cancel()

    async def _guarded(self, work, flag, cancelled_text):
        try:
            await work()
        except asyncio.CancelledError:
            print()
            log.info(cancelled_text)
            print()
        except Exception as e:
            log.error(e)
        finally:
            setattr(self, flag, False)


class DatasetInstaller(_Step):
    def __init__(self, args, remote=None, retry=False, parallel_files_count=1):
        super().__init__(args, remote, retry)
        self.parallel_files_count = parallel_files_count
        self.installing = False

    async def install(self):
        self.installing = True
        self.task = self.loop.create_task(
            self._guarded(self.__install, "installing", "dataset installation cancelled"))

    def describe(self):
        """The platform's description of the dataset: its files."""
        project_id = self.args["project_id"]
        dataset = _path_part(self.args["dataset"], "dataset name")
        url = f"{config.API_BASE_URL}/projects/{project_id}/datasets/{dataset}/"
        status_code, data = http.HttpRequest(url, with_auth=True, retry=self.retry).get()
        if status_code != 200 or not isinstance(data, dict) or not isinstance(data.get("files"), list):
            raise DatasetError(f"the platform has no dataset {dataset!r} (status {status_code})")
        return data

    async def __install(self):
        dataset = self.args["dataset"]
        folder = get_dataset_path(self.args)
        raw = os.path.join(folder, RAW_FOLDER)
        if os.path.exists(os.path.join(raw, COMPLETE_MARK)):
            log.info(f"dataset {dataset} is already installed")
            return
        description = self.describe()
        files = description["files"]
        log.info(f"downloading the {dataset} dataset ({len(files)} files):")
        await _send_status(self.remote, constants.DOWNLOADING_DATASET)
        os.makedirs(raw, exist_ok=True)
        limit = asyncio.Semaphore(max(1, int(self.parallel_files_count)))
        show_bar = int(self.parallel_files_count) <= 1
        # one archive at a time goes into the raw folder: two extractions
        # would make and remove each other's folders there
        extracting = asyncio.Lock()

        async def fetch(entry):
            name = _path_part(entry.get("name"), "dataset file name")
            archive = os.path.join(folder, name)
            async with limit:
                await http.download_file_from_url(entry["url"], archive, self.remote, self.retry,
                                                  known_file_size=entry.get("size"),
                                                  with_progress_bar=show_bar)
            # every member is checked first: an unsafe archive is refused whole
            async with extracting:
                await _unzip_off_the_loop(archive, raw)
            io_operations.remove_file(archive)

        tasks = [asyncio.ensure_future(fetch(entry)) for entry in files]
        try:
            await asyncio.gather(*tasks)
        except BaseException:
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            raise
        if not os.path.isfile(os.path.join(raw, "annotations.json")):
            raise DatasetError(f"the {dataset} dataset has no annotations")
        with open(os.path.join(raw, COMPLETE_MARK), "w"):
            pass
        log.success(f"{dataset} dataset downloaded successfully")
        await _send_status(self.remote, constants.DATASET_DOWNLOADED)


class DatasetTranslator(_Step):
    def __init__(self, args, remote=None, retry=False):
        super().__init__(args, remote, retry)
        self.translating = False

    async def translate(self):
        self.translating = True
        self.task = self.loop.create_task(
            self._guarded(self.__translate, "translating", "dataset translation cancelled"))

    async def __translate(self):
        label_format = _path_part(self.args["label_format"], "label format")
        if label_format not in LABEL_FORMATS:
            raise DatasetError(f"unsupported label format {label_format!r}")
        dataset = self.args["dataset"]
        raw = os.path.join(get_dataset_path(self.args), RAW_FOLDER)
        with open(os.path.join(raw, "annotations.json")) as f:
            annotations = json.load(f)
        target = get_dataset_format_path(self.args)
        log.info(f"translating the {dataset} dataset to the {label_format} format")
        await _send_status(self.remote, constants.TRANSLATING_DATASET)
        images_out = os.path.join(target, "images")
        labels_out = os.path.join(target, "labels")
        os.makedirs(images_out, exist_ok=True)
        os.makedirs(labels_out, exist_ok=True)
        if label_format == "yolo":
            classes = list(annotations["classes"])
        else:
            classes = sorted({ch for image in annotations["images"] for ch in image["text"]})
        index = {name: i for i, name in enumerate(classes)}
        for n, image in enumerate(annotations["images"]):
            relative = image["file"].replace("\\", "/").split("/")
            if not relative or any(p in ("", ".", "..") for p in relative):
                raise DatasetError(f"invalid image name {image['file']!r}")
            file_name = relative[-1]
            stem = os.path.splitext(file_name)[0]
            shutil.copyfile(os.path.join(raw, *relative), os.path.join(images_out, file_name))
            if label_format == "yolo":
                width, height = float(image["width"]), float(image["height"])
                lines = []
                for obj in image["objects"]:
                    x, y, w, h = (float(v) for v in obj["box"])
                    lines.append(f"{index[obj['class']]} {(x + w / 2) / width:.6f} {(y + h / 2) / height:.6f} "
                                 f"{w / width:.6f} {h / height:.6f}")
                text = "\n".join(lines) + "\n"
            else:
                text = image["text"] + "\n"
            with open(os.path.join(labels_out, stem + ".txt"), "w", encoding="utf-8") as f:
                f.write(text)
            if n % 16 == 15:
                await asyncio.sleep(0)  # lets a cancellation in between images
        io_operations.save_data_to_yaml_file(os.path.join(target, "configuration.yaml"),
                                             {"name": dataset, "classes": classes})
        log.success(f"{dataset} dataset translated to the {label_format} format")
        await _send_status(self.remote, constants.DATASET_TRANSLATED)


def read_dataset(folder):
    """Reads a translated dataset folder: (image arrays, label texts, classes).
    Images are grey-level binary PGM files."""
    images_dir = os.path.join(folder, "images")
    labels_dir = os.path.join(folder, "labels")
    names = sorted(os.listdir(images_dir))
    images = [read_pgm(os.path.join(images_dir, n)) for n in names]
    labels = []
    for n in names:
        with open(os.path.join(labels_dir, os.path.splitext(n)[0] + ".txt"), encoding="utf-8") as f:
            labels.append(f.read().rstrip("\n"))
    import yaml

    with open(os.path.join(folder, "configuration.yaml"), encoding="utf-8") as f:
        classes = list(yaml.safe_load(f).get("classes") or [])
    return images, labels, classes


def read_pgm(path):
    import numpy as np

    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P5":
        raise DatasetError(f"{os.path.basename(path)} is not a binary PGM image")
    width, height = int(fields[1]), int(fields[2])
    pos += 1
    return np.frombuffer(data[pos:pos + width * height], dtype=np.uint8).reshape(height, width)
