"""The platform's records of an algorithm: its source code, its container
image and its weight files, fetched from the platform's HTTP API with the
stored token.

    GET <API_BASE_URL>/algorithms/<name>/code/
    GET <API_BASE_URL>/algorithms/<name>/container/
    GET <API_BASE_URL>/algorithms/<name>/versions/<version>/weights/
        ?dataset=..&experiment=..&weight_type=..[&project_key=..]

Names become folder names of the installed-algorithm tree, so a record whose
algorithm, field or subfield name is not a plain folder name is refused.
"""
import os
import urllib.parse

from velto.__internal.connectors import config
from velto.__internal.data import config as data_config


class AlgorithmRecordError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


def _folder_name(value, what):
    text = str(value)
    if text in ("", ".", "..") or "/" in text or "\0" in text or (os.altsep and os.altsep in text):
        raise AlgorithmRecordError(f"invalid {what} {text!r} in the platform's algorithm record")
    return text


def get_installation_path(field_path_name, subfield_path_name, algorithm_name):
    """The installation folder of an algorithm."""
    return data_config.get_algorithm_installation_path(_folder_name(field_path_name, "field name"),
                                                       _folder_name(subfield_path_name, "subfield name"),
                                                       _folder_name(algorithm_name, "algorithm name"))


def get_subfield_datasets_path(field_path_name, subfield_path_name):
    """The datasets folder of a subfield."""
    return data_config.get_subfield_datasets_path(_folder_name(field_path_name, "field name"),
                                                  _folder_name(subfield_path_name, "subfield name"))


class AlgorithmData:
    """What both records share."""

    def __init__(self, data):
        self.algorithm_name = data["algorithm_name"]
        self.field_path_name = data["field_path_name"]
        self.subfield_path_name = data["subfield_path_name"]
        self.label_format = data.get("label_format")
        # refuse unusable names now, before anything is installed
        get_installation_path(self.field_path_name, self.subfield_path_name, self.algorithm_name)

    def get_installation_path(self):
        return get_installation_path(self.field_path_name, self.subfield_path_name, self.algorithm_name)

    def get_subfield_datasets_path(self):
        return get_subfield_datasets_path(self.field_path_name, self.subfield_path_name)


class AlgorithmCodeData(AlgorithmData):
    def __init__(self, data):
        super().__init__(data)
        self.code_zip_url = data["code_zip_url"]


class AlgorithmContainerData(AlgorithmData):
    def __init__(self, data):
        super().__init__(data)
        self.image_name = data["image_name"]
        self.image_size = int(data["image_size"])
        self.image_file_url = data["image_file_url"]


class WeightData:
    def __init__(self, data):
        self.file_url = data["file_url"]
        self.size = None if data.get("size") is None else int(data["size"])
        self.classes = data.get("classes", [])


def _quote(value):
    return urllib.parse.quote(str(value), safe="")


def _get(path, query=None, what="record"):
    from velto.__internal.utils.http import HttpRequest

    url = config.API_BASE_URL.rstrip("/") + path
    if query:
        url += "?" + urllib.parse.urlencode(query)
    status_code, data = HttpRequest(url, with_auth=True).get()
    if status_code == 404:
        raise AlgorithmRecordError(f"the platform has no {what}")
    if status_code != 200 or not isinstance(data, dict):
        detail = data.get("detail") if isinstance(data, dict) else None
        raise AlgorithmRecordError(f"the platform answered {status_code} to the request for the {what}"
                                   + (f": {detail}" if detail else ""))
    return data


def _record(kind, data, what):
    try:
        return kind(data)
    except (KeyError, TypeError, ValueError) as e:
        raise AlgorithmRecordError(f"the platform's {what} is incomplete ({e!r})") from None


def get_code_data(algorithm_name):
    """The code record of `algorithm_name`."""
    what = f"code of the algorithm {algorithm_name}"
    return _record(AlgorithmCodeData, _get(f"/algorithms/{_quote(algorithm_name)}/code/", what=what), what)


def get_container_data(algorithm_name):
    """The container record of `algorithm_name`."""
    what = f"container image of the algorithm {algorithm_name}"
    return _record(AlgorithmContainerData, _get(f"/algorithms/{_quote(algorithm_name)}/container/", what=what), what)


def get_weight_data(algorithm_name, version, dataset, experiment, weight_type, project_key=None):
    """The record of one weight file of an algorithm version."""
    query = {"dataset": dataset, "experiment": experiment, "weight_type": weight_type}
    if project_key is not None:
        query["project_key"] = project_key
    what = f"{dataset} {experiment}:{weight_type} weights of the {version} version of {algorithm_name}"
    path = f"/algorithms/{_quote(algorithm_name)}/versions/{_quote(version)}/weights/"
    return _record(WeightData, _get(path, query, what=what), what)
