"""Errors of the package's algorithms."""


class AlgorithmVersionNotFound(Exception):
    """The algorithm has no installed version of that name."""


class BadWeightsTagFormat(Exception):
    """A weight specification with more than dataset, experiment and weight type."""


class WeightsNotFound(Exception):
    """No installed weights answer the weight specification."""


class DatasetNotFound(Exception):
    """The dataset has no folder for the label format."""
