"""What kovix-engine handles alone, against what the client produces, measured in the same run.

    python bench/engine_rate.py [--updates N] [--arrays N]

For each kind of message (a Text update, a Chart fed one point a step, an 8 MB ArrayView), the client's
scene objects first produce their messages into memory (the client's share of the send path: building
and encoding). Then the very bytes go to the engine pipelined (many requests in flight, answers read as
they come), so that the figure is the engine's own rate (receive, parse, merge, answer) and not the
client's round trips. Printed: messages/s and MB/s of the engine, of the client, and of a bare pyzmq
ROUTER answering the same bytes pipelined; "engine/client" above 1 means the engine is not the
bottleneck of the send path. For small messages the pipelined figure is bounded by this script's own
loop, so the engine's request handling is also timed in-process on the same bytes
(build/engine/kovix_engine_bench, built with the engine's tests), against parsing them alone.
The engine binary: the one Context().launch() starts, else build/engine/kovix-engine.
"""

from __future__ import annotations

import argparse
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zmq
from send_rate import BARE_SERVER, Recorder, live_engine, object_cases

from kovix.proto import engine_pb2


def pipelined(endpoint: str, payloads: list[bytes], window: int) -> float:
    """Seconds to have every payload answered, with up to `window` requests in flight."""
    sock = zmq.Context.instance().socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(endpoint)
    started = time.perf_counter()
    sent = answered = 0
    while answered < len(payloads):
        while sent < len(payloads) and sent - answered < window:
            sock.send(payloads[sent], copy=len(payloads[sent]) < 65536)
            sent += 1
        answer = sock.recv()
        answered += 1
        if answer:
            reply = engine_pb2.Reply()
            reply.ParseFromString(answer)
            if reply.error:
                sys.exit(f"the engine refused a message: {reply.error}")
    elapsed = time.perf_counter() - started
    sock.close()
    return elapsed


HANDLE_BENCH = Path(__file__).resolve().parents[1] / "build" / "engine" / "kovix_engine_bench"


def in_process(payloads: list[bytes], directory: str) -> tuple[float, float] | None:
    """Seconds of the engine's request handling and of a bare parse of `payloads`, or None."""
    if not HANDLE_BENCH.is_file():
        return None
    path = Path(directory) / "requests.bin"
    path.write_bytes(b"".join(struct.pack("<I", len(p)) + p for p in payloads))
    done = subprocess.run([str(HANDLE_BENCH), str(path)], capture_output=True, text=True, check=True)
    words = done.stdout.split()
    return float(words[1]), float(words[3])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updates", type=int, default=20000, help="small updates per kind")
    parser.add_argument("--arrays", type=int, default=20, help="8 MB arrays")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kovix-bench-") as tmp, live_engine(tmp) as sock:
        engine_endpoint = sock.endpoint
        bare_endpoint = f"ipc://{tmp}/bare.sock"
        for name, make in object_cases(args.updates).items():
            count = args.arrays if "array" in name else args.updates
            window = 4 if "array" in name else 256
            recorder = Recorder()
            step = make(recorder)
            started = time.perf_counter()
            for i in range(count):
                step(i)
            client_s = time.perf_counter() - started
            payloads = recorder.sent
            megabytes = sum(len(p) for p in payloads) / 1e6

            pipelined(engine_endpoint, payloads[: max(1, count // 10)], window)  # warm-up
            engine_s = pipelined(engine_endpoint, payloads, window)
            bare = subprocess.Popen([sys.executable, "-c", BARE_SERVER, bare_endpoint])
            bare_s = pipelined(bare_endpoint, payloads, window)
            bare_sock = zmq.Context.instance().socket(zmq.DEALER)
            bare_sock.connect(bare_endpoint)
            bare_sock.send(b"stop")
            bare_sock.recv()
            bare_sock.close(linger=0)
            bare.wait(timeout=10)
            print(
                f"{name:<24} engine {count / engine_s:8.0f} msg/s {megabytes / engine_s:7.0f} MB/s   "
                f"client {count / client_s:8.0f} msg/s   bare pyzmq {count / bare_s:8.0f} msg/s   "
                f"engine/client {client_s / engine_s:6.2f}   engine/bare {bare_s / engine_s:5.2f}"
            )
            alone = in_process(payloads, tmp)
            if alone is None:
                print(f"{'':<24} (in-process figures: build {HANDLE_BENCH.name} with the engine's tests)")
                continue
            handle_s, parse_s = alone
            print(
                f"{'':<24} in-process: handle {count / handle_s:8.0f} msg/s "
                f"{megabytes / handle_s:7.0f} MB/s   "
                f"engine/client {client_s / handle_s:6.2f}   parse alone/handle {handle_s / parse_s:5.2f}"
            )


if __name__ == "__main__":
    main()
