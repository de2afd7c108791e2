"""Websocket routes of the platform emulator."""


def setup(app, platform):
    pass


async def close_all(platform):
    pass
