"""Form query latency on a link while another thread's debug send is held, beside the queries alone.

    python bench/held_wait.py [--queries N]

One Socket shared by threads, to a kovix-engine without --auto-release. Form queries (each waits for
its answer) are timed alone, then while another thread's Text.debug() is held by the engine; printed:
the median, mean and worst latency of each, and the ratios held / alone (a wait that holds the link
in turns shows in the mean and the worst).
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import tempfile
import threading
import time

from peers import goal
from send_rate import engine_binary, wait_ready

from kovix.render.form import Form
from kovix.render.text import Text
from kovix.socket import Socket


def latencies(link: Socket, count: int) -> list[float]:
    times = []
    for _ in range(count):
        query = Form(link, "Text")
        started = time.perf_counter()
        query.update()
        times.append(time.perf_counter() - started)
    return times


def wait_held(link: Socket, held: Text) -> None:
    """Until the engine has the held text: it applies a debug send at once, then holds its answer."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        query = Form(link, held.get_name())
        query.update()
        if query.received is not None and "held" in query.received.form.words:
            return
        time.sleep(0.01)
    raise SystemExit("the debug send was not held")


def show(name: str, times: list[float]) -> tuple[float, float]:
    median, mean = statistics.median(times), statistics.fmean(times)
    print(
        f"form query {name:<6} median {median * 1e6:8.1f} us   mean {mean * 1e6:8.1f} us   "
        f"worst {max(times) * 1e6:9.1f} us"
    )
    return median, mean


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=2000, help="form queries to time in each case")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kovix-bench-") as tmp:
        endpoint = f"ipc://{tmp}/engine.sock"
        engine = subprocess.Popen(
            [engine_binary(), "--endpoint", endpoint], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        link = Socket(endpoint, timeout=10)
        try:
            wait_ready(link)
            latencies(link, 200)  # warm-up
            alone = show("alone", latencies(link, args.queries))
            held = Text(link, "held")
            debugger = threading.Thread(target=held.debug, daemon=True)
            debugger.start()
            wait_held(link, held)
            during = show("held", latencies(link, args.queries))
            if not debugger.is_alive():
                raise SystemExit("the debug send ended before the queries did")
            engine.stdin.write(b"\n")  # a line on stdin releases every held send
            engine.stdin.flush()
            debugger.join(10)
            if debugger.is_alive():
                raise SystemExit("the held debug send was not released")
            print(goal("form query mean, held / alone", during[1] / alone[1], 2, at_least=False))
            print(goal("form query median, held / alone", during[0] / alone[0], 2, at_least=False))
        finally:
            link.close()
            engine.terminate()
            engine.wait(timeout=10)


if __name__ == "__main__":
    main()
