"""The engine link against a stand-in engine (a pyzmq ROUTER) that answers with chosen bytes."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
import zmq
from standin import answer, split

from kovix.proto import engine_pb2, kobj_pb2
from kovix.socket import EngineError, Socket


def nested_form_reply(depth: int) -> bytes:
    reply = engine_pb2.Reply()
    form = reply.kobj.form
    for _ in range(depth):
        form = form.subforms.add()
    form.words.append("leaf")
    return reply.SerializeToString()


@pytest.fixture
def answering(tmp_path: Path) -> Iterator[tuple[str, list[bytes], threading.Thread]]:
    """An endpoint whose stand-in engine answers pings, and each envelope with the next given frame."""
    endpoint = f"ipc://{tmp_path}/standin.sock"
    answers: list[bytes] = []
    router = zmq.Context.instance().socket(zmq.ROUTER)
    router.bind(endpoint)

    def serve() -> None:
        while router.poll(5000):
            peer, *frames = router.recv_multipart()
            number, frames = split(frames)
            if len(frames) == 2:  # the link's ping on connecting
                router.send_multipart([peer, answer(number, engine_pb2.Reply(alive=True))])
                continue
            router.send_multipart([peer, answers.pop(0) + answer(number)])
            if not answers:
                return

    worker = threading.Thread(target=serve, daemon=True)
    yield endpoint, answers, worker
    worker.join(10)
    router.close(linger=0)


@pytest.mark.parametrize("depth, readable", [(10, True), (150, False)])
def test_deep_answers_are_read_or_refused_clearly(answering, depth, readable):
    endpoint, answers, worker = answering
    answers.append(nested_form_reply(depth))
    worker.start()
    sock = Socket(endpoint, timeout=5)
    query = kobj_pb2.Kobj(id=1, type="Form")
    query.form.has_subform_data = True
    try:
        if readable:
            assert sock.add_to_q(query, False).form.subforms
        else:
            with pytest.raises(EngineError, match="nest deeper"):
                sock.add_to_q(query, False)
    finally:
        sock.close()
