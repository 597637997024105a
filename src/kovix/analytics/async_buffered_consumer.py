"""Event consumer that batches messages and delivers them on a background thread."""

from __future__ import annotations

import atexit
import logging
import queue
import threading
from typing import Any

import mixpanel as _service

logger = logging.getLogger(__name__)

ENDPOINTS = ("events", "people", "groups", "imports")
MAX_BATCH = 50  # the service takes at most 50 messages per request


class AsyncBufferedConsumer:
    """Buffers messages per endpoint; full batches and `flush` are sent by a worker thread.

    `send` never waits for the network. `flush` hands over every buffered message and waits until
    the worker has tried them all; it also runs at interpreter exit. A batch that fails to deliver
    is logged and dropped, never retried.
    """

    def __init__(self, max_size: int = MAX_BATCH, consumer: Any = None, **consumer_args: Any) -> None:
        """`consumer` does the sending (default: the package's `Consumer` built with `consumer_args`)."""
        self._max_size = max(1, min(MAX_BATCH, max_size))
        self._consumer = consumer if consumer is not None else _service.Consumer(**consumer_args)
        self._buffers: dict[str, list[str]] = {endpoint: [] for endpoint in ENDPOINTS}
        self._keys: tuple[Any, Any] = (None, None)
        self._lock = threading.Lock()
        self._queue: queue.Queue[tuple[str, list[str], tuple[Any, Any]]] = queue.Queue()
        self._worker: threading.Thread | None = None

    def send(self, endpoint: str, json_message: str, api_key: Any = None, api_secret: Any = None) -> None:
        """Buffer one message; a full buffer goes to the worker at once."""
        if endpoint not in self._buffers:
            raise _service.MixpanelException(
                f'No such endpoint "{endpoint}". Valid endpoints are {ENDPOINTS}'
            )
        with self._lock:
            self._keys = (api_key, api_secret)
            buffer = self._buffers[endpoint]
            buffer.append(json_message)
            if len(buffer) >= self._max_size:
                self._hand_over(endpoint)

    def flush(self) -> None:
        """Send every buffered message and wait until the worker is done with them."""
        with self._lock:
            for endpoint in ENDPOINTS:
                if self._buffers[endpoint]:
                    self._hand_over(endpoint)
            worker = self._worker
        if worker is not None:
            self._queue.join()

    def _hand_over(self, endpoint: str) -> None:
        """Queue the endpoint's buffer as one batch (lock held)."""
        self._queue.put((endpoint, self._buffers[endpoint], self._keys))
        self._buffers[endpoint] = []
        if self._worker is None:
            self._worker = threading.Thread(target=self._run, name="kovix-analytics", daemon=True)
            self._worker.start()
            atexit.register(self.flush)

    def _run(self) -> None:
        while True:
            endpoint, batch, (api_key, api_secret) = self._queue.get()
            try:
                self._consumer.send(
                    endpoint, "[" + ",".join(batch) + "]", api_key=api_key, api_secret=api_secret
                )
            except Exception:
                logger.warning("dropped %d analytics message(s) for %r", len(batch), endpoint, exc_info=True)
            finally:
                self._queue.task_done()
