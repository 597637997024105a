"""Send rate to kovix-engine, beside a bare pyzmq round trip of the same bytes in the same run.

    python bench/send_rate.py [--updates N] [--arrays N]

Prints small updates per second (a text update, end to end: encode, send, engine merge, answer) and
8 MB array throughput in MB/s, each with the bare round trip (a pyzmq DEALER to a pyzmq ROUTER in
another process that answers every message with an empty frame) and the ratio engine / bare.
Then the same for scene objects driven as scripts drive them (a Text update, a Chart fed one point a
step, an 8 MB ArrayView), against the bare round trip of the very bytes they sent.
The engine binary: the one Context().launch() starts, else build/engine/kovix-engine.
"""

from __future__ import annotations

import argparse
import io
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import zmq

from kovix.context import find_engine_binary
from kovix.proto import kobj_pb2
from kovix.render.arrayview import ArrayView
from kovix.render.chart import Chart
from kovix.render.metric import Metric
from kovix.render.text import Text
from kovix.socket import SOCKET_BUFFER, Socket

BARE_SERVER = """
import sys, zmq
sock = zmq.Context().socket(zmq.ROUTER)
sock.bind(sys.argv[1])
while True:
    frames = sock.recv_multipart(copy=False)
    if frames[1].bytes == b"stop":
        sock.send_multipart([frames[0], b""])
        break
    sock.send_multipart([frames[0], b""])
"""


def engine_binary() -> str:
    found = find_engine_binary()
    if found:
        return found
    built = Path(__file__).resolve().parents[1] / "build" / "engine" / "kovix-engine"
    if built.is_file():
        return str(built)
    sys.exit("kovix-engine not found: build it (cmake -S engine -B build/engine) or set KOVIX_ENGINE_BIN")


def wait_ready(sock: Socket) -> None:
    deadline = time.monotonic() + 10
    while not sock.ping(0.2):
        if time.monotonic() > deadline:
            sys.exit(f"nothing answers at {sock.endpoint}")


@contextmanager
def live_engine(directory: str) -> Iterator[Socket]:
    """A kovix-engine (auto-release) on an ipc endpoint in `directory`, and a connection to it."""
    endpoint = f"ipc://{directory}/engine.sock"
    engine = subprocess.Popen([engine_binary(), "--endpoint", endpoint, "--auto-release"])
    sock = Socket(endpoint, timeout=10)
    try:
        wait_ready(sock)
        yield sock
    finally:
        sock.close()
        engine.terminate()
        engine.wait(timeout=10)


def text_updates(count: int) -> list[kobj_pb2.Kobj]:
    updates = []
    for step in range(count):
        kobj = kobj_pb2.Kobj(id=1, type="Text", name="Text_bench")
        kobj.text.str_text = f"loss {1.0 / (step + 1):.6f}"
        kobj.transformation["position"].x = float(step % 10)
        updates.append(kobj)
    return updates


def array_envelope() -> kobj_pb2.Kobj:
    buffer = io.BytesIO()
    np.save(buffer, np.random.default_rng(0).random((1024, 2048), dtype=np.float32))  # 8 MiB
    kobj = kobj_pb2.Kobj(id=2, type="ArrayView", name="ArrayView_bench")
    kobj.arrayview.np_array.append(buffer.getvalue())
    return kobj


def timed_engine(sock: Socket, messages: list[kobj_pb2.Kobj]) -> float:
    started = time.perf_counter()
    for message in messages:
        sock.add_to_q(message, False)
    sock.flush()  # every answer in: pipelined sends count only once the engine has them
    return time.perf_counter() - started


def bare_client(endpoint: str) -> zmq.Socket:
    """A DEALER with the kernel buffers kovix's own link asks for."""
    sock = zmq.Context.instance().socket(zmq.DEALER)
    sock.setsockopt(zmq.SNDBUF, SOCKET_BUFFER)
    sock.setsockopt(zmq.RCVBUF, SOCKET_BUFFER)
    sock.connect(endpoint)
    return sock


def timed_bare(endpoint: str, payloads: list[bytes], window: int = 1) -> float:
    """Send the payloads bare, at most ``window`` awaiting their answer at a time (1: a round trip each;
    256: pipelined as kovix sends, the transport's own limit)."""
    sock = bare_client(endpoint)
    sock.send(b"warm-up")
    sock.recv()
    started = time.perf_counter()
    waiting = 0
    for payload in payloads:
        if waiting == window:
            sock.recv()
            waiting -= 1
        sock.send(payload, copy=len(payload) < 65536)
        waiting += 1
    for _ in range(waiting):
        sock.recv()
    elapsed = time.perf_counter() - started
    sock.send(b"stop")
    sock.recv()
    sock.close(linger=0)
    return elapsed


class Recorder:
    """Records the bytes each send would put on the wire, for the bare baseline."""

    def __init__(self) -> None:
        self.sent: list[bytes] = []

    def add_to_q(self, message: kobj_pb2.Kobj, debug: bool = False) -> None:
        self.sent.append(message.SerializeToString())


def object_cases(count: int) -> dict[str, Callable[[object], Callable[[int], None]]]:
    """Scene objects updated end to end: name -> (connection -> one step of the loop)."""

    def text(sock: object) -> Callable[[int], None]:
        label = Text(sock, "loss")
        return lambda step: label.text(f"loss {1.0 / (step + 1):.6f}").update()

    def chart(sock: object) -> Callable[[int], None]:
        loss = Metric(label="loss")
        board = Chart(sock, "training", metrics=[loss])
        return lambda step: (loss.append_values(x=[float(step)], y=[1.0 / (step + 1)]), board.update())

    def arrayview(sock: object) -> Callable[[int], None]:
        view = ArrayView(sock)
        array = np.random.default_rng(1).random((1024, 2048), dtype=np.float32)
        return lambda step: view.update(array)

    return {"text update (Text)": text, "chart append (Chart)": chart, "8 MB array (ArrayView)": arrayview}


def time_objects(sock: Socket, bare_endpoint: str, updates: int, arrays: int) -> None:
    for name, make in object_cases(updates).items():
        count = arrays if "array" in name else updates
        recorder = Recorder()
        step = make(recorder)
        for i in range(count):
            step(i)
        step = make(sock)
        started = time.perf_counter()
        for i in range(count):
            step(i)
        sock.flush()
        engine_s = time.perf_counter() - started
        bare = subprocess.Popen([sys.executable, "-c", BARE_SERVER, bare_endpoint])
        bare_s = timed_bare(bare_endpoint, recorder.sent)
        bare.wait(timeout=10)
        print(
            f"{name:<26} engine {count / engine_s:9.0f}/s   bare pyzmq {count / bare_s:9.0f}/s   "
            f"ratio {bare_s / engine_s:.2f}"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updates", type=int, default=5000, help="small updates to send")
    parser.add_argument("--arrays", type=int, default=40, help="8 MB arrays to send")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kovix-bench-") as tmp, live_engine(tmp) as sock:
        bare_endpoint = f"ipc://{tmp}/bare.sock"
        bare = subprocess.Popen([sys.executable, "-c", BARE_SERVER, bare_endpoint])
        try:
            updates = text_updates(args.updates)
            array = array_envelope()
            size_mb = array.ByteSize() / 1e6

            timed_engine(sock, updates[:200])  # warm-up
            engine_s = timed_engine(sock, updates)
            bare_s = timed_bare(bare_endpoint, [u.SerializeToString() for u in updates])
            engine_rate, bare_rate = args.updates / engine_s, args.updates / bare_s
            print(
                f"small updates: engine {engine_rate:9.0f}/s   bare pyzmq {bare_rate:9.0f}/s   "
                f"ratio {engine_rate / bare_rate:.2f}"
            )

            arrays = [array] * args.arrays
            engine_s = timed_engine(sock, arrays)
            bare = subprocess.Popen([sys.executable, "-c", BARE_SERVER, bare_endpoint])
            bare_s = timed_bare(bare_endpoint, [a.SerializeToString() for a in arrays])
            engine_tp, bare_tp = size_mb * args.arrays / engine_s, size_mb * args.arrays / bare_s
            print(
                f"{size_mb:.1f} MB arrays: engine {engine_tp:7.0f} MB/s   bare pyzmq {bare_tp:7.0f} MB/s   "
                f"ratio {engine_tp / bare_tp:.2f}"
            )
            bare.wait(timeout=10)
            time_objects(sock, bare_endpoint, args.updates, args.arrays)
        finally:
            bare.kill()


if __name__ == "__main__":
    main()
