"""Errors of the account store."""


class PersistanceError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class AlgorithmAlreadyExists(PersistanceError):
    pass


class AccountDoesNotExist(PersistanceError):
    pass


class MultipleResultsFound(PersistanceError):
    """A one-or-none query matched more than one record."""
