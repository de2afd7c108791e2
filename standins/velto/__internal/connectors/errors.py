"""The platform's request errors: one check that turns an answer the
platform gives as a failure into an exception."""


class RequestError(Exception):
    """The platform refused a request; `status_code` and `response_data`
    are its answer."""

    def __init__(self, message, status_code=None, response_data=None):
        super().__init__(message)
        self.status_code = status_code
        self.response_data = response_data


class AuthenticationError(RequestError):
    """The platform did not accept the stored token (401, 403)."""


class NotFoundError(RequestError):
    """The platform has no such resource (404)."""


def _detail(response_data):
    if isinstance(response_data, dict):
        for key in ("detail", "message", "error"):
            value = response_data.get(key)
            if isinstance(value, str) and value:
                return value
        errors = response_data.get("non_field_errors")
        if isinstance(errors, list) and errors:
            return "; ".join(str(e) for e in errors)
    return None


def __raise_request_errors_if_present(status_code, response_data):
    """Returns for a successful answer (a 2xx status), raises otherwise."""
    if isinstance(status_code, int) and 200 <= status_code < 300:
        return
    detail = _detail(response_data)
    text = f"the platform answered {status_code}" + (f": {detail}" if detail else "")
    if status_code in (401, 403):
        raise AuthenticationError(text, status_code, response_data)
    if status_code == 404:
        raise NotFoundError(text, status_code, response_data)
    raise RequestError(text, status_code, response_data)
