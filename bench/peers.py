"""kovix beside a peer logging library and bare pyzmq sends (round trip, pipelined), all in one run.

    pip install rerun-sdk        # bench-only peer; never a dependency of kovix
    python bench/peers.py [--updates N] [--arrays N] [--no-imports]

Cases (the machine may be busy: read the ratios, not the absolute figures):
  small updates   Text.update with one field changed, sent as a loop sends them; beside the same loop
                  waiting for each answer (flush after every send) and rerun-sdk's `log` of a scalar
  chart           one point appended to a chart of two 100k-point series, one send (the mean over the
                  run, its last answer included), beside a bare SerializeToString of the very
                  envelope it sent (best of five rounds)
  8 MB arrays     ArrayView and Image updates beside rerun-sdk's image log and two bare pyzmq baselines
                  with the very bytes each sent: a round trip per send to a bare pyzmq server, and
                  pipelined sends (at most 256 awaiting their answer, as kovix sends) to the same engine,
                  the limit of the transport and engine together
  engine CPU      the engine process's CPU time per small message and per MB, over the runs above
  import          `import kovix.explain.torch` beside `import torch`, each in a fresh interpreter; the
                  import is lazy, so also with its first use (every explanation function looked up)
rerun-sdk logs into an in-memory recording (its own batching, no viewer), flushed at the end of each run.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np
from send_rate import BARE_SERVER, Recorder, engine_binary, timed_bare, wait_ready

from kovix.render.arrayview import ArrayView
from kovix.render.chart import Chart
from kovix.render.image import Image
from kovix.render.metric import Metric
from kovix.render.text import Text
from kovix.socket import Socket

SERIES_POINTS = 100_000
ARRAY_SHAPE = (2048, 1024, 4)  # 8 MiB of RGBA pixels


def flush(sock: object) -> None:
    done = getattr(sock, "flush", None)
    if done is not None:
        done()


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(count: int, step: Callable[[int], object], done: Callable[[], object]) -> float:
    started = time.perf_counter()
    for i in range(count):
        step(i)
    done()
    return time.perf_counter() - started


def goal(text: str, ratio: float, target: float, at_least: bool = True) -> str:
    met = ratio >= target if at_least else ratio <= target
    sign = ">=" if at_least else "<="
    return f"  goal {text:<44} ratio {ratio:6.2f}  (want {sign} {target:g})  {'met' if met else 'MISSED'}"


_recordings: list[object] = []  # kept alive: a dropped in-memory recording discards what it is sent


def rerun_stream():
    try:
        import rerun as rr
    except ImportError:
        return None, None
    rec = rr.RecordingStream("kovix-bench")
    _recordings.append(rec.memory_recording())
    return rr, rec


def small_updates(sock: Socket, engine_pid: int, count: int) -> float:
    label = Text(sock, "loss")

    def step(i: int) -> None:
        label.text(f"loss {1.0 / (i + 1):.6f}").update()

    def step_sync(i: int) -> None:
        step(i)
        flush(sock)

    timed(200, step, lambda: flush(sock))  # warm-up
    cpu0 = cpu_seconds(engine_pid)
    fast = count / timed(count, step, lambda: flush(sock))
    cpu_per_msg = (cpu_seconds(engine_pid) - cpu0) / count
    sync = count / timed(count, step_sync, lambda: None)
    print(f"small updates    kovix {fast:9.0f}/s   kovix waiting for each answer {sync:9.0f}/s")
    rr, rec = rerun_stream()
    if rec is not None:
        scalar = rr.Scalars

        def log(i: int) -> None:
            rec.log("loss", scalar(1.0 / (i + 1)))

        timed(200, log, rec.flush)
        peer = count / timed(count, log, rec.flush)
        print(f"                 rerun-sdk scalar log {peer:9.0f}/s")
        print(goal("1: small updates / rerun scalar log", fast / peer, 2))
    print(goal("1: small updates / waiting for each answer", fast / sync, 5))
    return cpu_per_msg


def chart_send(sock: Socket, sends: int) -> None:
    rng = np.random.default_rng(0)

    def make(link: object) -> tuple[Chart, list[Metric]]:
        series = [
            Metric(x=np.arange(SERIES_POINTS, dtype=np.float32), y=rng.random(SERIES_POINTS, np.float32))
            for _ in range(2)
        ]
        return Chart(link, "training", metrics=series), series

    recorder = Recorder()
    chart, series = make(recorder)
    chart.update()
    series[0].append_values(x=[float(SERIES_POINTS)], y=[0.5])
    chart.update()
    envelope = chart.copy
    # The baseline's best of five rounds: the ratio is never flattered by a slow baseline round.
    bare = min(timed(sends, lambda i: envelope.SerializeToString(), lambda: None) for _ in range(5)) / sends

    chart, series = make(sock)
    chart.update()
    flush(sock)

    def step(i: int) -> None:
        series[i % 2].append_values(x=[float(SERIES_POINTS + i)], y=[0.5])
        chart.update()

    send = timed(sends, step, lambda: flush(sock)) / sends
    print(
        f"chart 2x{SERIES_POINTS // 1000}k    one send {send * 1e3:7.2f} ms   "
        f"bare SerializeToString {bare * 1e3:7.2f} ms ({len(recorder.sent[-1]) / 1e6:.1f} MB)"
    )
    print(goal("2: chart send / bare serialise", send / bare, 3, at_least=False))


def arrays(sock: Socket, engine_pid: int, bare_endpoint: str, count: int) -> float:
    pixels = np.random.default_rng(1).integers(0, 255, ARRAY_SHAPE, dtype=np.uint8)
    size_mb = pixels.nbytes / 1e6
    view, image = ArrayView(sock), Image(sock)
    view.update(pixels)
    image.update(data=pixels)
    flush(sock)
    cpu0 = cpu_seconds(engine_pid)
    view_rate = count * size_mb / timed(count, lambda i: view.update(pixels), lambda: flush(sock))
    image_rate = count * size_mb / timed(count, lambda i: image.update(data=pixels), lambda: flush(sock))
    cpu_per_mb = (cpu_seconds(engine_pid) - cpu0) / (2 * count * size_mb)

    def bare(send: Callable[[Recorder], object], endpoint: str, window: int) -> float:
        # The very bytes the object sends, sent bare by pyzmq, and not repeated across the loop.
        recorder = Recorder()
        send(recorder)
        return count * size_mb / timed_bare(endpoint, recorder.sent * count, window)

    def bare_round_trip(send: Callable[[Recorder], object]) -> float:
        server = subprocess.Popen([sys.executable, "-c", BARE_SERVER, bare_endpoint])
        rate = bare(send, bare_endpoint, 1)
        server.wait(timeout=10)
        return rate

    sends = {
        "ArrayView": (view_rate, lambda link: ArrayView(link).update(pixels)),
        "Image": (image_rate, lambda link: Image(link).update(data=pixels)),
    }
    # Round trip: each send waits for an empty answer from a bare pyzmq server. Pipelined: at most 256
    # await their answer, sent to the same engine: the transport's and the engine's own limit.
    baselines = {
        kind: (bare_round_trip(send), bare(send, sock.endpoint, 256)) for kind, (_, send) in sends.items()
    }
    print(f"{size_mb:.1f} MB arrays   ArrayView {view_rate:6.0f} MB/s   Image {image_rate:6.0f} MB/s")
    for kind, (round_trip, pipelined) in baselines.items():
        print(
            f"                 {kind + ' bytes':<15} bare pyzmq round trip {round_trip:6.0f} MB/s   "
            f"pipelined to the engine {pipelined:6.0f} MB/s"
        )
    rr, rec = rerun_stream()
    if rec is not None:
        timed(2, lambda i: rec.log("image", rr.Image(pixels)), rec.flush)  # warm-up
        rr, rec = rerun_stream()
        peer = count * size_mb / timed(count, lambda i: rec.log("image", rr.Image(pixels)), rec.flush)
        print(f"                 rerun-sdk image log {peer:6.0f} MB/s")
        print(goal("3: ArrayView / rerun image log", view_rate / peer, 2))
        print(goal("3: Image / rerun image log", image_rate / peer, 2))
    for kind, (rate, _) in sends.items():
        round_trip, pipelined = baselines[kind]
        print(goal(f"3: {kind} / bare pyzmq round trip", rate / round_trip, 0.9))
        text = f"{kind} / bare pyzmq pipelined to the engine"
        print(f"  {text:<49} ratio {rate / pipelined:6.2f}  (at most ~1)")
    return cpu_per_mb


def import_seconds(code: str, runs: int = 3) -> float:
    best = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        best = min(best, time.perf_counter() - started)
    return best


FIRST_USE = "import kovix.explain.torch as e\nfor name in e.__all__: getattr(e, name)"


def imports() -> None:
    torch_s = import_seconds("import torch")
    ours_s = import_seconds("import kovix.explain.torch")
    used_s = import_seconds(FIRST_USE)
    print(
        f"import           kovix.explain.torch {ours_s:5.2f} s   with its first use {used_s:5.2f} s   "
        f"torch {torch_s:5.2f} s"
    )
    extra = ours_s - torch_s
    print(
        f"  goal {'4: import kovix.explain.torch - import torch':<44} {extra:+6.2f} s  (want <= +0.5 s)  "
        f"{'met' if extra <= 0.5 else 'MISSED'}"
    )
    # What a script pays before its first explanation: Torch, plus LIME with scikit-learn and torchvision.
    print(f"  first use - import torch {used_s - torch_s:+6.2f} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updates", type=int, default=10000, help="small updates to send")
    parser.add_argument("--arrays", type=int, default=30, help="8 MB arrays to send")
    parser.add_argument("--chart-sends", type=int, default=20, help="chart sends to time")
    parser.add_argument("--no-imports", action="store_true", help="skip the import timing")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kovix-bench-") as tmp:
        engine_endpoint = f"ipc://{tmp}/engine.sock"
        bare_endpoint = f"ipc://{tmp}/bare.sock"
        # Quiet: the bare baselines' warm-up and stop messages are no envelopes, and it says so.
        engine = subprocess.Popen(
            [engine_binary(), "--endpoint", engine_endpoint, "--auto-release"], stderr=subprocess.DEVNULL
        )
        sock = Socket(engine_endpoint, timeout=10)
        try:
            wait_ready(sock)
            cpu_per_msg = small_updates(sock, engine.pid, args.updates)
            chart_send(sock, args.chart_sends)
            cpu_per_mb = arrays(sock, engine.pid, bare_endpoint, args.arrays)
            print(
                f"engine CPU       {cpu_per_msg * 1e6:6.1f} us per small message "
                f"({1 / max(cpu_per_msg, 1e-9):,.0f} messages per CPU second)   "
                f"{cpu_per_mb * 1e3:6.2f} ms per MB"
            )
        finally:
            sock.close()
            engine.terminate()
            engine.wait(timeout=10)
    if not args.no_imports:
        imports()


if __name__ == "__main__":
    main()
