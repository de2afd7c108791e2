"""The platform's remote login: user name and password in, token out."""
import json
import urllib.error
import urllib.request

from velto.__internal.connectors import config

LOGIN_PATH = "/auth/login/"
LOGIN_TIMEOUT = 30  # seconds


class LoginError(Exception):
    pass


def login(username, password):
    """Asks the platform for the user's authorization token and returns it."""
    body = json.dumps({"username": username, "password": password}).encode()
    request = urllib.request.Request(
        config.API_BASE_URL.rstrip("/") + LOGIN_PATH,
        data=body,
        method="POST",
        headers={"Content-Type": "application/json", "Accept": "application/json"},
    )
    try:
        with urllib.request.urlopen(request, timeout=LOGIN_TIMEOUT) as response:
            answer = response.read()
    except urllib.error.HTTPError as e:
        if e.code in (400, 401, 403):
            raise LoginError("unable to log in with the provided credentials") from None
        raise LoginError(f"the login failed with the status {e.code}") from None
    except (urllib.error.URLError, OSError):
        raise LoginError("connection error. Please check your internet connection and try again") from None
    try:
        token = json.loads(answer)["token"]
    except (ValueError, KeyError, TypeError):
        token = None
    if not isinstance(token, str) or not token:
        raise LoginError("the platform's login answer holds no token")
    return token
