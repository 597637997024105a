"""Send cost of charts and array views, as ratios to a bare baseline measured in the same run.

chart-append: append 100 points to each of two series and update the chart, against serialising an
envelope that already holds the same series (the work the chart adds is packing its metrics).
arrayview: update an array view with one array, against a bare np.save of it into memory plus
serialising an envelope holding those bytes.

Run: python3 bench/bench_charts.py
"""

from __future__ import annotations

import io
import time
from collections.abc import Callable

import numpy as np

from kovix.proto import kobj_pb2
from kovix.render.arrayview import ArrayView
from kovix.render.chart import Chart
from kovix.render.metric import Metric


class SerialisingSocket:
    """Stands in for the engine link: encodes each envelope, as the real link does, and answers nothing."""

    def add_to_q(self, message: kobj_pb2.Kobj, debug: bool = False) -> None:
        message.SerializeToString()


def best_of(fn: Callable[[], object], repeat: int = 5, number: int = 20) -> float:
    """Best mean time of one call, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def chart_append_case(total_points: int) -> tuple[float, float]:
    sock = SerialisingSocket()
    loss, acc = Metric(label="loss"), Metric(label="acc")
    chart = Chart(sock, "training", metrics=[loss, acc])
    xs = np.arange(total_points - 100, dtype=float)
    loss.set_values(x=xs, y=xs)
    acc.set_values(x=xs, y=xs)
    step = np.arange(100, dtype=float)

    def cycle() -> None:
        loss.append_values(x=step, y=step)
        acc.append_values(x=step, y=step)
        chart.update()
        # keep the series at a steady length
        for m in (loss, acc):
            del m.points_X[-100:], m.points_Y[-100:]

    envelope = kobj_pb2.Kobj()
    envelope.CopyFrom(chart.proto)
    full = np.arange(total_points, dtype=float)
    for label in ("loss", "acc"):
        packed = envelope.chart.metrics.add(label=label)
        packed.points_x.extend(full)
        packed.points_y.extend(full)
    return best_of(cycle), best_of(envelope.SerializeToString)


def arrayview_case(shape: tuple[int, ...]) -> tuple[float, float]:
    array = np.random.default_rng(0).random(shape, dtype=np.float32)
    view = ArrayView(SerialisingSocket())

    def bare() -> None:
        stream = io.BytesIO()
        np.save(stream, array, allow_pickle=False)
        envelope = kobj_pb2.Kobj()
        envelope.arrayview.np_array.append(stream.getvalue())
        envelope.SerializeToString()

    return best_of(lambda: view.update(array)), best_of(bare)


def run() -> list[tuple[str, float, float]]:
    """(case, seconds per send, seconds of the baseline) for every case."""
    results = []
    for n in (1_000, 10_000, 100_000):
        results.append((f"chart-append series={n}", *chart_append_case(n)))
    for shape in ((32, 32), (3, 224, 224), (64, 3, 224, 224)):
        results.append((f"arrayview {'x'.join(map(str, shape))} f32", *arrayview_case(shape)))
    return results


def main() -> None:
    print(f"{'case':<32}{'per send':>12}{'baseline':>12}{'ratio':>8}")
    for case, seconds, baseline in run():
        print(f"{case:<32}{seconds * 1e3:>10.3f}ms{baseline * 1e3:>10.3f}ms{seconds / baseline:>8.2f}")


if __name__ == "__main__":
    main()
