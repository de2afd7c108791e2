"""Keys of the emulator's aiohttp application."""
from aiohttp import web

# The emulator itself, as seen from a request handler: request.app[PLATFORM].
PLATFORM = web.AppKey("platform", object)
