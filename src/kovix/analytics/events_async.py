"""The asynchronous buffered event consumer, under this module's path."""

from kovix.analytics.async_buffered_consumer import AsyncBufferedConsumer

__all__ = ["AsyncBufferedConsumer"]
