"""Where the engine is: its endpoint, the private directory of the default one, and the CURVE keys of
tcp endpoints."""

from __future__ import annotations

import os
import stat

ENDPOINT_SETTING = "KOVIX_ENGINE"
KEYS_SETTING = "KOVIX_ENGINE_KEYS"


def runtime_dir() -> str:
    """Per-user directory of the default endpoint: $XDG_RUNTIME_DIR/kovix, else /tmp/kovix-<uid>."""
    xdg = os.environ.get("XDG_RUNTIME_DIR", "")
    if xdg.startswith("/") and os.path.isdir(xdg):
        return os.path.join(xdg, "kovix")
    return f"/tmp/kovix-{os.getuid()}"


def default_endpoint() -> str:
    """The engine's address: the setting KOVIX_ENGINE, else an ipc socket in :func:`runtime_dir`."""
    return os.environ.get(ENDPOINT_SETTING) or f"ipc://{runtime_dir()}/engine.sock"


def key_file() -> str:
    """The CURVE key file of tcp endpoints: KOVIX_ENGINE_KEYS, else <config dir>/kovix/engine.keys."""
    configured = os.environ.get(KEYS_SETTING)
    if configured:
        return configured
    config = os.environ.get("XDG_CONFIG_HOME", "")
    if not config.startswith("/"):
        config = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config, "kovix", "engine.keys")


def read_keys(path: str | None = None) -> dict[str, bytes]:
    """The key pairs in the key file (Z85 text), refused unless the file is this user's and mode 0600."""
    path = path or key_file()
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        raise ConnectionError(
            f"No CURVE keys at {path}: tcp endpoints need them. Make them with `kovix-engine keys` "
            f"where the engine runs and copy that file (mode 0600) to the client, or set {KEYS_SETTING}."
        ) from None
    except OSError as error:
        raise ConnectionError(f"Cannot read the CURVE keys at {path}: {error}") from None
    with os.fdopen(fd) as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
            raise ConnectionError(
                f"Refusing the CURVE keys at {path}: it must be a file of this user with mode 0600"
            )
        keys = {}
        for line in f:
            name, sep, value = line.partition("=")
            if sep and not name.lstrip().startswith("#"):
                keys[name.strip()] = value.strip().encode()
    missing = {"server-public", "client-public", "client-secret"} - set(keys)
    if missing:
        raise ConnectionError(f"The CURVE key file {path} lacks {', '.join(sorted(missing))}")
    for name in ("server-public", "client-public", "client-secret"):
        if not _is_z85_key(keys[name]):
            raise ConnectionError(
                f"The CURVE key file {path} holds a malformed {name}: expected 40 characters of Z85 "
                "text (as `kovix-engine keys` writes them)"
            )
    return keys


_Z85 = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"


def _is_z85_key(text: bytes) -> bool:
    """True for a CURVE key as Z85 text: 40 characters, each group of 5 a number below 2**32."""
    if len(text) != 40:
        return False
    for start in range(0, 40, 5):
        value = 0
        for char in text[start : start + 5]:
            digit = _Z85.find(char)
            if digit < 0:
                return False
            value = value * 85 + digit
        if value >= 1 << 32:
            return False
    return True


def ipc_dir(endpoint: str) -> str | None:
    """The directory of an ipc endpoint's socket file, normalised; None for other transports."""
    path = endpoint.removeprefix("ipc://")
    if path == endpoint or path.startswith("@"):
        return None
    return os.path.realpath(os.path.dirname(os.path.abspath(path)))


def check_private_dir(path: str) -> None:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise ConnectionError(
            f"Refusing the engine socket in {path}: it must be a directory of this user with mode 0700"
        )


def is_tcp(endpoint: str) -> bool:
    return endpoint.startswith("tcp://")


def keys_for(endpoint: str) -> dict[str, bytes] | None:
    """What connecting to ``endpoint`` needs: the CURVE keys of a tcp endpoint, else None.

    Raises ConnectionError when the keys are missing or unsafe, or when the default endpoint's
    directory is not private.
    """
    directory = ipc_dir(endpoint)
    if directory is not None and directory == os.path.realpath(runtime_dir()):
        check_private_dir(runtime_dir())
    return read_keys() if is_tcp(endpoint) else None
