"""Where the package keeps its files on this machine.

The system folder is VELTO_HOME when that variable is set (read at every
access), otherwise ~/.velto.  The paths below follow it: read them as module
attributes (``config.system_folder``); assigning one pins it, deleting the
assignment lets it follow VELTO_HOME again.
"""
import os

SYSTEM_FOLDER_VARIABLE = "VELTO_HOME"
DEFAULT_SYSTEM_FOLDER = os.path.join("~", ".velto")
ACCOUNTS_DATABASE_NAME = "accounts.sqlite3"
ALGORITHMS_USAGE_SHELVE_NAME = "algorithms_usage"

# The installed-algorithm tree: <system>/<field>/<subfield>/algorithms/<algorithm>
# holds the code folder, "versions/<version>/training/<dataset>/<experiment>"
# with the weight files, and an image file while a container image is loaded;
# <system>/<field>/<subfield>/datasets/<dataset>/formats/<label format> holds a
# dataset's "configuration.yaml".  The OCR algorithm base reads the same tree.
ALGORITHMS_FOLDER_NAME = "algorithms"
DATASETS_FOLDER_NAME = "datasets"
algorithm_code_folder_name = "code"
weights_extension = ".pt"
dataset_format_path_name = "yolo"


def get_system_folder():
    folder = os.environ.get(SYSTEM_FOLDER_VARIABLE) or DEFAULT_SYSTEM_FOLDER
    return os.path.abspath(os.path.expanduser(folder))


def get_system_folder_path():
    """The system folder, as an absolute path."""
    return get_system_folder()


def system_folder_exists():
    return os.path.isdir(get_system_folder())


def get_algorithm_installation_path(field_path_name, subfield_path_name, algorithm_name):
    """The installation folder of an algorithm."""
    return os.path.join(get_system_folder(), field_path_name, subfield_path_name, ALGORITHMS_FOLDER_NAME,
                        algorithm_name)


def get_subfield_datasets_path(field_path_name, subfield_path_name):
    """The datasets folder of a subfield."""
    return os.path.join(get_system_folder(), field_path_name, subfield_path_name, DATASETS_FOLDER_NAME)


_PATHS = {
    "system_folder": get_system_folder,
    "accounts_database_path": lambda: os.path.join(get_system_folder(), ACCOUNTS_DATABASE_NAME),
    "algorithms_usage_shelve_path": lambda: os.path.join(get_system_folder(), ALGORITHMS_USAGE_SHELVE_NAME),
}


def __getattr__(name):
    try:
        return _PATHS[name]()
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
