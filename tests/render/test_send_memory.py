"""Sending the same large payload again and again keeps the sender's memory flat."""

import subprocess
import sys

import pytest

PROGRAM = """
import resource
import numpy as np
from kovix.render.arrayview import ArrayView
from kovix.render.chart import Chart
from kovix.render.metric import Metric

class Link:
    def add_to_q(self, message, debug):
        message.SerializeToString()

pixels = np.ones((1024, 1024, 4), np.uint8)  # 4 MiB
series = Metric(x=np.arange(250_000.0), y=np.ones(250_000))  # 2 MB a send
sends = {
    "ArrayView": lambda view=ArrayView(Link()): view.update(pixels),
    "Chart": lambda chart=Chart(Link(), metrics=[series]): (series.set_label("m"), chart.update()),
}
send = sends[KIND]
for _ in range(5):
    send()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for _ in range(60):
    send()
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("kind", ["ArrayView", "Chart"])
def test_repeated_sends_do_not_grow_memory(kind):
    program = PROGRAM.replace("KIND", repr(kind))
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 40  # MiB; 60 sends kept alive would take 120 MiB or more
