import json
import logging
import threading

import mixpanel as service
import pytest

from kovix.analytics.events_async import AsyncBufferedConsumer
from kovix.analytics.mixpanel import Mixpanel


class Sink:
    """Synchronous consumer that records what the worker hands it."""

    def __init__(self, fail_on: str | None = None) -> None:
        self.sent: list[tuple[str, list]] = []
        self.threads: set[int] = set()
        self.fail_on = fail_on

    def send(self, endpoint, json_message, api_key=None, api_secret=None):
        self.threads.add(threading.get_ident())
        batch = json.loads(json_message)
        if self.fail_on in batch:
            raise service.MixpanelException("service down")
        self.sent.append((endpoint, batch))


def test_batches_per_endpoint_on_a_worker_thread():
    sink = Sink()
    consumer = AsyncBufferedConsumer(max_size=2, consumer=sink)
    for message in ('"e1"', '"p1"', '"e2"', '"e3"'):
        consumer.send("people" if message.startswith('"p') else "events", message)
    consumer.flush()
    assert sink.sent == [("events", ["e1", "e2"]), ("events", ["e3"]), ("people", ["p1"])]
    assert threading.get_ident() not in sink.threads
    consumer.flush()  # nothing left: no empty batches
    assert len(sink.sent) == 3


def test_send_does_not_wait_for_delivery():
    release = threading.Event()

    class Slow(Sink):
        def send(self, *args, **kwargs):
            release.wait(5)
            super().send(*args, **kwargs)

    sink = Slow()
    consumer = AsyncBufferedConsumer(max_size=1, consumer=sink)
    consumer.send("events", '"a"')
    consumer.send("events", '"b"')
    assert sink.sent == []
    release.set()
    consumer.flush()
    assert sink.sent == [("events", ["a"]), ("events", ["b"])]


def test_failed_batch_is_logged_and_dropped(caplog):
    sink = Sink(fail_on="bad")
    consumer = AsyncBufferedConsumer(max_size=1, consumer=sink)
    with caplog.at_level(logging.WARNING, logger="kovix.analytics"):
        for message in ('"ok1"', '"bad"', '"ok2"'):
            consumer.send("events", message)
        consumer.flush()
    assert sink.sent == [("events", ["ok1"]), ("events", ["ok2"])]
    assert "dropped 1 analytics message" in caplog.text


def test_unknown_endpoint_is_refused_at_once():
    with pytest.raises(service.MixpanelException, match="nowhere"):
        AsyncBufferedConsumer(consumer=Sink()).send("nowhere", "{}")


def test_client_with_the_async_consumer():
    sink = Sink()
    client = Mixpanel("0123456789abcdef0123456789abcdef", consumer=AsyncBufferedConsumer(consumer=sink))
    client.track("42", "fit", {"version": "1.2.3"})
    client.people_set("42", {"is_dev": False})
    assert sink.sent == []  # buffered until full or flushed
    client._consumer.flush()
    [(events, [event]), (people, [profile])] = sink.sent
    assert (events, event["event"], event["properties"]["distinct_id"]) == ("events", "fit", "42")
    assert (people, profile["$distinct_id"], profile["$set"]) == ("people", "42", {"is_dev": False})
