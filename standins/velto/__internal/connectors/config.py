"""Addresses of the platform.  Settings: assign to change them (tests point
API_BASE_URL at a local server)."""

# base address of the platform's HTTP API, without a trailing "/"
API_BASE_URL = "https://api.velto.ai"

# base address of the platform's websocket, without a trailing "/"
WS_API_BASE_URL = "wss://api.velto.ai"
