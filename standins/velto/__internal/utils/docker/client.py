"""Clients of the container engine, on the `docker` SDK.

The engine is the one the environment names (DOCKER_HOST, DOCKER_TLS_VERIFY,
DOCKER_CERT_PATH), as the engine's own command line finds it.  Every call
hands out a new client; the caller closes it when done.
"""

# Seconds a client waits for each answer of the engine.
TIMEOUT = 60


def get(low_level=False):
    """A high-level client (`docker.DockerClient`: `images.list`,
    `images.get`, `images.remove`, ...), or with `low_level` the API client
    (`docker.APIClient`: `images(name=...)`, ...)."""
    import docker  # the SDK is loaded on first use, not with the package

    if low_level:
        return docker.APIClient(timeout=TIMEOUT, **docker.utils.kwargs_from_env())
    return docker.from_env(timeout=TIMEOUT)
