"""Anonymous usage analytics: a profile and named events reported under a machine-derived user id.

Settings (environment variables, read when an `Analytics` is constructed or `check_dev` runs):

- ``KOVIX_ANALYTICS_TOKEN``: the event-tracking service's project token. Unset or empty: no client is
  built and nothing is ever reported.
- ``KOVIX_ANALYTICS_DEV_TOKEN``: the developer token. A machine whose ``ANALYTICS__DEV__TOKEN`` holds
  exactly this text is in developer mode and reports nothing unless overridden. Unset or empty: only
  the version text can mark developer mode.

A reporting failure never reaches the caller, and nothing is printed or logged.
"""

from __future__ import annotations

import base64
import re
from os import environ
from socket import gethostname
from typing import Any
from uuid import UUID, getnode

import numpy as np

from kovix.analytics.mixpanel import Mixpanel
from kovix.version import __version__

PROJECT_TOKEN_VARIABLE = "KOVIX_ANALYTICS_TOKEN"
DEV_TOKEN_SETTING = "KOVIX_ANALYTICS_DEV_TOKEN"
# The name of the variable that marks a developer's machine, ANALYTICS__DEV__TOKEN.
_DEV_VARIABLE_B64 = "QU5BTFlUSUNTX19ERVZfX1RPS0VO"

_SPLITMIX_INCREMENT = np.uint64(0x9E3779B97F4A7C15)
_SPLITMIX_MUL_1 = np.uint64(0xBF58476D1CE4E5B9)
_SPLITMIX_MUL_2 = np.uint64(0x94D049BB133111EB)
_MULTICAST_BIT = 40
# Shared id of every machine whose hardware address is a random substitute.
_FALLBACK_USER_ID = UUID(int=1234, version=4)


class Analytics:
    """Reports usage to the event-tracking service, unless disabled or in developer mode."""

    def __init__(self, enable: bool = True, override: bool = False) -> None:
        self.mp: Mixpanel | None = None
        self.dev_flag: bool | None = None
        self.enabled = (not self.is_dev() or override) and enable
        if not self.enabled:
            return
        token = environ.get(PROJECT_TOKEN_VARIABLE)
        if not token:
            return
        try:
            self.mp = Mixpanel(token)
        except Exception:
            self.mp = None
        if self.mp is None:
            return
        self._derive_user()
        self.people()

    def _derive_user(self) -> None:
        """Store the id made from the hardware address (a random address gets the shared id)."""
        seed = getnode()
        if (seed >> _MULTICAST_BIT) & 1:
            self.set_user(_FALLBACK_USER_ID)
            return
        self.splitmix_seed = np.uint64(seed)
        self.s = [np.uint64(0)] * 4
        self.splitmix64_seed()
        self.set_user(self.random_next())

    def random_next(self) -> np.uint64:
        """One xoshiro256+ step: returns the output and advances `s`."""
        s = self.s
        with np.errstate(over="ignore"):
            result_plus = s[0] + s[3]
        t = s[1] << np.uint8(17)
        s[2] = s[2] ^ s[0]
        s[3] = s[3] ^ s[1]
        s[1] = s[1] ^ s[2]
        s[0] = s[0] ^ s[3]
        s[2] = s[2] ^ t
        s[3] = self.rotl(s[3], np.uint8(45))
        return result_plus

    def rotl(self, spmix: Any, shifter: Any) -> np.uint64:
        """`spmix` rotated left by `shifter` (1 to 63) places, as a 64-bit word."""
        spmix = np.uint64(spmix)
        shifter = np.uint8(shifter)
        return (spmix << shifter) | (spmix >> (np.uint8(64) - shifter))

    def splitmix64_seed(self) -> None:
        """Fill `s[0]` to `s[3]` from successive SplitMix64 outputs."""
        for index in range(4):
            self.s[index] = self.splitmix64_next()

    def splitmix64_next(self) -> np.uint64:
        """One SplitMix64 step: advances `splitmix_seed` and returns the mixed output."""
        with np.errstate(over="ignore"):
            self.splitmix_seed = self.splitmix_seed + _SPLITMIX_INCREMENT
            z = self.splitmix_seed
            z = (z ^ (z >> np.uint32(30))) * _SPLITMIX_MUL_1
            z = (z ^ (z >> np.uint32(27))) * _SPLITMIX_MUL_2
        return z ^ (z >> np.uint32(31))

    def enable(self) -> None:
        """Resume reporting (only an object that has a client reports)."""
        self.enabled = True

    def disable(self) -> None:
        """Stop reporting."""
        self.enabled = False

    def check_dev(self) -> None:
        """Recompute `version` and developer mode from the version text and the environment."""
        try:
            self.version = str(__version__)
        except Exception:
            self.version = "dev"
        version_test = re.search("dev", self.version) is not None
        variable = base64.b64decode(_DEV_VARIABLE_B64).decode("utf-8")
        dev_token = environ.get(DEV_TOKEN_SETTING)
        token_test = bool(dev_token) and environ.get(variable) == dev_token
        self.dev_flag = version_test or token_test

    def is_dev(self) -> bool:
        """Developer mode, computed on first use."""
        if self.dev_flag is None:
            self.check_dev()
        return bool(self.dev_flag)

    def get_user(self) -> str:
        """The user id."""
        return self.m_user_id

    def set_user(self, user_id: Any) -> None:
        """Store the text form of `user_id` as the user id."""
        self.m_user_id = str(user_id)

    def people(self, args: dict[str, Any] | None = None) -> None:
        """Report the user's profile; host name, version and developer mode are written into `args`."""
        if not self.enabled or self.mp is None:
            return
        if args is None:
            args = {}
        try:
            args["$hostname"] = str(gethostname())
            args["version"] = self.version
            args["is_dev"] = self.is_dev()
            self.mp.people_set(self.get_user(), args)
        except Exception:
            pass

    def track(self, event_name: str, args: dict[str, Any] | None = None) -> None:
        """Report one event; version and developer mode are written into `args`."""
        if not self.enabled or self.mp is None:
            return
        if args is None:
            args = {}
        try:
            args["version"] = self.version
            args["is_dev"] = self.is_dev()
            self.mp.track(self.get_user(), event_name, args)
        except Exception:
            pass
