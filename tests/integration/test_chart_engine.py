"""Chart and data objects against the headless engine: what its scene holds after several sends."""

from __future__ import annotations

import numpy as np
import pytest

from kovix.render.chart import Chart
from kovix.render.metric import Metric
from kovix.render.oldchart import OldChart
from kovix.render.solidchart import SolidChart

pytestmark = pytest.mark.engine


def state(engine, obj):
    return engine.dump()[obj.proto.id]


def test_chart_fed_in_ten_appends_is_whole(engine):
    sock = engine.socket
    loss = Metric(label="loss", attributes=["smooth"])
    acc = Metric(label="acc").set_color(0, 1, 0)
    chart = Chart(sock, "training", metrics=[loss, acc]).set_window(200)
    for step in range(10):
        xs = np.arange(step * 100, (step + 1) * 100)
        loss.append_values(x=xs, y=1.0 / (xs + 1))
        acc.append_values(x=xs.tolist(), y=(xs / 1000).tolist())
        chart.update()
    held = state(engine, chart)["chart"]
    assert held["title"] == "training" and held["sequential_window"] == 200
    by_label = {m["label"]: m for m in held["metrics"]}
    assert list(by_label) == ["loss", "acc"]
    for metric in (loss, acc):
        stored = by_label[metric.label]
        assert stored["points_x"] == [float(x) for x in range(1000)]
        np.testing.assert_allclose(stored["points_y"], metric.points_Y, rtol=1e-6)
    assert by_label["loss"]["attributes"] == ["smooth"]
    assert by_label["acc"]["color"]["vector"]["y"] == 1.0


def test_unchanged_metrics_survive_a_send_without_them(engine):
    sock = engine.socket
    chart = Chart(sock, metrics=[Metric(x=[1, 2, 3])])
    chart.update()
    chart.debug()  # a debug send carries the chart without its series
    chart.position(1, 0, 0).update()
    assert state(engine, chart)["chart"]["metrics"][0]["points_x"] == [1.0, 2.0, 3.0]


def test_old_chart_points_append_and_replace(engine):
    sock = engine.socket
    chart = OldChart(sock, [1, 2])
    chart.update()
    chart.points([3], append=True).update()
    chart.update()  # no points: the engine keeps what it holds
    assert state(engine, chart)["oldchart"]["points"] == [1.0, 2.0, 3.0]
    chart.points([9]).update()
    assert state(engine, chart)["oldchart"]["points"] == [9.0]


def test_solid_chart_points_append(engine):
    sock = engine.socket
    chart = SolidChart(sock, x=[1], y=[2], z=[3])
    chart.update()
    chart.set_points([4], [5], [6], append=True).update()
    chart.update()
    held = state(engine, chart)["solidchart"]
    assert (held["points_X"], held["points_Y"], held["points_Z"]) == ([1.0, 4.0], [2.0, 5.0], [3.0, 6.0])


@pytest.mark.parametrize(
    "make, switch_off, path",
    [
        (lambda s: OldChart(s).as_bar_graph(), lambda c: c.as_bar_graph(False), ("oldchart", "bar_graph")),
        (
            lambda s: SolidChart(s).as_surface(True),
            lambda c: c.as_surface(False),
            ("solidchart", "as_surface"),
        ),
        (lambda s: Chart(s, "loss"), lambda c: c.set_title(""), ("chart", "title")),
        (lambda s: Chart(s).set_domain(5, 7), lambda c: c.set_domain(0, 7), ("chart", "domain", "min")),
    ],
    ids=["oldchart-flag", "solidchart-flag", "chart-title", "chart-bound"],
)
def test_standing_setting_switched_back_to_its_default(engine, make, switch_off, path):
    sock = engine.socket
    obj = make(sock)
    obj.update()
    switch_off(obj).update()
    held = state(engine, obj)
    for key in path[:-1]:
        held = held.get(key, {})
    assert not held.get(path[-1])
