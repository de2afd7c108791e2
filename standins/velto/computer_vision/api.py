"""The base of every computer-vision algorithm class."""
import abc


class ComputerVisionAPI(abc.ABC):
    """An algorithm of the computer-vision field.

    Its folders lie under the system folder's `field_name` folder.  A class
    whose abstract methods are not all provided cannot be built.
    """

    field_name = "computer-vision"

    def __init__(self, algorithm_name):
        self.algorithm_name = algorithm_name
