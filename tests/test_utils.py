import time

import numpy as np
import pytest

from kovix.utils import remap, wait_until


def test_wait_until_polls_at_least_once_even_without_time():
    calls = []
    assert wait_until(lambda: calls.append(1) or True, 0) is True
    assert calls == [1]
    assert wait_until(lambda: calls.append(1), 0) is False
    assert len(calls) == 2


def test_wait_until_sees_a_late_change_and_gives_up_after_timeout():
    deadline = time.monotonic() + 0.05
    assert wait_until(lambda: time.monotonic() >= deadline, 2) is True
    started = time.monotonic()
    assert wait_until(lambda: False, 0.05) is False
    assert time.monotonic() - started >= 0.05


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0, 5, 10], [0.0, 0.5, 1.0]),
        ([[-2.0, 2.0]], [[0.0, 1.0]]),
        ([3, 3, 3], [0.0, 0.0, 0.0]),
        (np.zeros((0,)), np.zeros((0,))),
    ],
)
def test_remap_scales_to_unit_range(values, expected):
    assert np.allclose(remap(values), expected)
