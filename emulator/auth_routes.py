"""Login routes of the platform emulator.

POST /auth/login/ with {"username", "password"} answers {"token": ...} when
the pair is one of platform.state["users"] (user name -> password; a test
sets it), else 400.  Issued tokens are kept in platform.state["tokens"]
(token -> user name) so other routes can check an "Authorization" header.
Recorded requests never keep the password.
"""
import secrets

from aiohttp import web

LOGIN_PATH = "/auth/login/"


def setup(app, platform):
    platform.state.setdefault("users", {})
    platform.state.setdefault("tokens", {})

    async def login(request):
        try:
            body = await request.json()
        except ValueError:
            body = None
        recorded = {k: v for k, v in body.items() if k != "password"} if isinstance(body, dict) else None
        platform.requests.append({"method": request.method, "path": request.path, "json": recorded})
        if not isinstance(body, dict):
            return web.json_response({"detail": "JSON parse error"}, status=400)
        username, password = body.get("username"), body.get("password")
        users = platform.state["users"]
        known = isinstance(username, str) and isinstance(password, str) and username in users
        if not known or not secrets.compare_digest(users[username].encode(), password.encode()):
            return web.json_response(
                {"non_field_errors": ["Unable to log in with provided credentials."]}, status=400)
        token = secrets.token_hex(20)
        platform.state["tokens"][token] = username
        return web.json_response({"token": token})

    app.router.add_post(LOGIN_PATH, login)
