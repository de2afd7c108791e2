"""Login routes of the platform emulator."""


def setup(app, platform):
    pass
