"""Event-tracking service client: the ``mixpanel`` package's client, with a consumer that fails fast."""

from __future__ import annotations

from typing import Any

import mixpanel as _service

# Reports run on the caller's thread: a dead network must not hold a user's script.
REQUEST_TIMEOUT = 3
RETRY_LIMIT = 0


class Mixpanel(_service.Mixpanel):
    """Client of the event-tracking service for one project token."""

    def __init__(self, token: str, consumer: Any = None) -> None:
        if consumer is None:
            consumer = _service.Consumer(request_timeout=REQUEST_TIMEOUT, retry_limit=RETRY_LIMIT)
        super().__init__(token, consumer=consumer)
