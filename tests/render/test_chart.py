import numpy as np
import pytest

from kovix.proto import kobj_pb2
from kovix.render.chart import Chart
from kovix.render.metric import Metric


def packed(envelope):
    return [(list(m.points_x), list(m.points_y), list(m.points_z), m.label) for m in envelope.chart.metrics]


class FailingSocket:
    def __init__(self, recorder):
        self.recorder = recorder
        self.fail = True

    def add_to_q(self, message, debug):
        if self.fail:
            raise ConnectionError("engine gone")
        return self.recorder.add_to_q(message, debug)


def test_defaults_go_out_on_the_first_update(recorder):
    chart = Chart(recorder)
    assert recorder.sent == []
    assert chart.update() is chart
    sent = recorder.last
    assert sent.type == "Chart" and sent.WhichOneof("data") == "chart"
    c = sent.chart
    assert (c.title, c.visual_type, c.domain.min, c.domain.max, c.range.min, c.range.max) == (
        "",
        "Line",
        0.0,
        1.0,
        0.0,
        1.0,
    )
    assert list(c.attributes) == [] and list(c.metrics) == []
    assert not c.HasField("sparse_window") and not c.HasField("sequential_window")


def test_constructor_arguments(recorder):
    m1, m2 = Metric(x=[1], label="a"), Metric(y=[2], label="b")
    chart = Chart(recorder, "loss", [-1, 2, 99], (3, 4), "Bar", [m1, m2])
    assert list(chart.metrics.values()) == [m1, m2]
    assert (chart.title, chart.type, chart.domain, chart.range) == ("loss", "Bar", [-1, 2], [3, 4])
    c = chart.update().copy.chart
    assert (c.title, c.visual_type, c.domain.max, c.range.min) == ("loss", "Bar", 2.0, 3.0)
    assert packed(recorder.last) == [([1.0], [], [], "a"), ([], [2.0], [], "b")]


def test_unchanged_chart_sends_nothing(recorder):
    chart = Chart(recorder, metrics=[Metric(x=[1])])
    chart.update().update()
    assert len(recorder.sent) == 1
    assert list(chart.proto.chart.metrics) == []


@pytest.mark.parametrize(
    "change",
    [
        lambda chart, m: m.append_values(x=[2]),
        lambda chart, m: m.set_label("same"),
        lambda chart, m: chart.set_title(chart.title),
        lambda chart, m: chart.metric(),
        lambda chart, m: chart.set_window(10, sparse=None),
        lambda chart, m: chart.position(1, 2, 3),
        lambda chart, m: chart.send_to(Chart(None)),
    ],
    ids=["metric", "metric-same-value", "title", "new-metric", "window-neither", "transform", "panel"],
)
def test_any_change_resends_every_metric(recorder, change):
    m, other = Metric(x=[1], label="m"), Metric(y=[5], label="other")
    chart = Chart(recorder, metrics=[m, other])
    chart.update()
    change(chart, m)
    chart.update()
    assert len(recorder.sent) == 2
    assert packed(recorder.last)[1] == ([], [5.0], [], "other")
    assert m._needs_update is False and other._needs_update is False


def test_standing_fields_stay_and_metrics_go_out_once_per_send(recorder):
    m = Metric(x=[1, 2], label="m")
    chart = Chart(recorder, "t", metrics=[m]).set_attribute(["wireframe"]).set_window(7, True)
    chart.set_window(8).update()
    m.append_values(x=[3])
    chart.update()
    first, second = recorder.sent
    for sent in (first, second):
        c = sent.chart
        assert (c.title, list(c.attributes), c.sparse_window.value, c.sequential_window.value) == (
            "t",
            ["wireframe"],
            7,
            8,
        )
    assert packed(first) == [([1.0, 2.0], [], [], "m")]
    assert packed(second) == [([1.0, 2.0, 3.0], [], [], "m")]


def test_include_metrics_table(recorder):
    m1, m2, m3 = Metric(), Metric(), Metric()
    chart = Chart(recorder, metrics=[m1, m2])
    chart.include_metrics([m3, m1])
    assert list(chart.metrics.values()) == [m1, m2, m3]
    chart.include_metrics([m3], append=False)
    assert list(chart.metrics.values()) == [m3]
    chart.include_metrics([m1], append=1)
    assert list(chart.metrics.values()) == [m1]


@pytest.mark.parametrize(
    "kwargs, sparse, sequential",
    [
        ({}, None, 50),
        ({"sparse": True}, 50, None),
        ({"window": 3, "sparse": False}, None, 3),
        ({"sparse": 1}, None, None),
        ({"sparse": None}, None, None),
    ],
)
def test_set_window(recorder, kwargs, sparse, sequential):
    chart = Chart(recorder)
    chart._needs_update = False
    chart.set_window(**kwargs)
    c = chart.proto.chart
    assert (c.sparse_window.value if c.HasField("sparse_window") else None) == sparse
    assert (c.sequential_window.value if c.HasField("sequential_window") else None) == sequential
    assert chart._needs_update is True


def test_set_attribute(recorder):
    chart = Chart(recorder).set_attribute(["a"]).set_attribute(["b"])
    assert list(chart.proto.chart.attributes) == ["a", "b"]
    chart.set_attribute(["c"], clear_attributes=1)
    assert list(chart.proto.chart.attributes) == ["a", "b", "c"]
    chart.set_attribute(["d"], clear_attributes=True)
    assert list(chart.proto.chart.attributes) == ["d"]


def test_metric_colour_and_tags_are_packed(recorder):
    plain = Metric(label="p", attributes=["points", "linked"])
    red = Metric(label="r").set_color(1, 0, 0)
    Chart(recorder, metrics=[plain, red]).update()
    p, r = recorder.last.chart.metrics
    assert p.color.random_color is True and not p.color.HasField("vector")
    assert list(p.attributes) == ["points", "linked"]
    assert r.color.random_color is False
    assert (r.color.vector.x, r.color.vector.y, r.color.vector.z) == (1.0, 0.0, 0.0)


def test_points_set_from_an_array_are_packed_as_stored(recorder):
    m = Metric().set_3Dpoints(np.array([[1, 2, 3]]))
    Chart(recorder, metrics=[m]).update()
    assert packed(recorder.last) == [([1.0], [3.0], [2.0], "")]


def test_metric_factory(recorder):
    chart = Chart(recorder).auto_update()
    assert len(recorder.sent) == 1
    m = chart.metric(x=[1], label="acc")
    assert isinstance(m, Metric) and m.label == "acc"
    assert list(chart.metrics.values()) == [m]
    assert len(recorder.sent) == 1
    assert chart.set_title("x") is chart
    assert len(recorder.sent) == 2
    assert packed(recorder.last) == [([1.0], [], [], "acc")]


def test_shared_metric_loses_its_flag_to_the_first_chart(recorder):
    m = Metric(x=[1])
    a, b = Chart(recorder, metrics=[m]), Chart(recorder, metrics=[m])
    a.update()
    b.update()
    m.append_values(x=[2])
    a.update()
    b.update()
    assert [s.id for s in recorder.sent] == [a.proto.id, b.proto.id, a.proto.id]


def test_delete_of_an_unchanged_chart_is_sent(recorder):
    chart = Chart(recorder)
    chart.update()
    assert chart.delete() is None
    assert len(recorder.sent) == 2
    assert recorder.last.opcode == kobj_pb2.REMOVE
    assert chart.proto.opcode == kobj_pb2.DEFAULT


def test_debug_sends_the_payload_without_metrics(recorder):
    chart = Chart(recorder, "t", metrics=[Metric(x=[1])])
    chart.debug()
    assert recorder.last.opcode == kobj_pb2.STOP
    assert recorder.last.chart.title == "t" and list(recorder.last.chart.metrics) == []
    assert chart._needs_update is False


@pytest.mark.parametrize(
    "make_bad", [lambda: Metric(x=["one"]), lambda: Metric(y=5)], ids=["text-value", "no-sequence"]
)
def test_unpackable_metric_sends_nothing_and_keeps_the_flags(recorder, make_bad):
    good, bad = Metric(x=[1]), make_bad()
    chart = Chart(recorder, metrics=[good, bad])
    with pytest.raises(TypeError):
        chart.update()
    assert recorder.sent == []
    assert list(chart.proto.chart.metrics) == []
    assert chart._needs_update and good._needs_update and bad._needs_update


def test_failed_hand_over_does_not_duplicate_metrics(recorder):
    link = FailingSocket(recorder)
    chart = Chart(link, metrics=[Metric(x=[1])])
    with pytest.raises(ConnectionError):
        chart.update()
    link.fail = False
    chart.update()
    assert packed(recorder.last) == [([1.0], [], [], "")]


def test_clone_shares_payload_and_table(recorder):
    chart = Chart(recorder)
    twin = chart.clone()
    assert twin is not chart and isinstance(twin, Chart)
    assert twin.proto is chart.proto and twin.metrics is chart.metrics and twin.name == chart.name
    twin.set_title("shared")
    m = twin.metric(x=[1])
    chart.update()
    assert recorder.last.chart.title == "shared" and recorder.last.id == chart.proto.id
    assert list(chart.metrics.values()) == [m]


@pytest.mark.parametrize(
    "call",
    [lambda c: c.update(True), lambda c: c.set_domain(1), lambda c: c.set_window(bogus=1)],
    ids=["update-arg", "missing-arg", "bad-keyword"],
)
def test_signature_errors(recorder, call):
    chart = Chart(recorder)
    with pytest.raises(TypeError):
        call(chart)
    assert recorder.sent == []


def test_short_domain_fails_construction(recorder):
    with pytest.raises(IndexError):
        Chart(recorder, data_domain=[0.0])


class RawSocket:
    """Keeps the exact bytes of each envelope as the engine link would encode them."""

    def __init__(self) -> None:
        self.sent: list[bytes] = []

    def add_to_q(self, message, debug):
        self.sent.append(message.SerializeToString())


def elementwise(chart: Chart) -> bytes:
    """The envelope of the chart's last send, its metrics packed value by value from Python."""
    envelope = kobj_pb2.Kobj()
    envelope.CopyFrom(chart.copy)
    del envelope.chart.metrics[:]
    for metric in chart.metrics.values():
        message = envelope.chart.metrics.add()
        message.points_x.extend(metric.points_X)
        message.points_y.extend(metric.points_Y)
        message.points_z.extend(metric.points_Z)
        message.attributes.extend(metric.attributes)
        message.label = metric.label
        if metric.has_color is True:
            message.color.vector.x, message.color.vector.y, message.color.vector.z = (
                metric.r,
                metric.g,
                metric.b,
            )
            message.color.random_color = False
        else:
            message.color.random_color = True
    return envelope.SerializeToString()


_rng = np.random.default_rng(7)
CHANGES = {
    "append": lambda m: m.append_values(x=[5.5, 1e-40], y=np.array([3.3, -0.0]), z=[2]),
    "set item": lambda m: m.points_X.__setitem__(0, 7.25),
    "delete tail": lambda m: m.points_X.__delitem__(slice(-2, None)),
    "pop then append": lambda m: (m.points_X.pop(), m.append_values(x=[9.0])),
    "sort": lambda m: m.points_X.sort(),
    "in-place repeat": lambda m: m.points_Y.__imul__(2),
    "plain list assigned": lambda m: setattr(m, "points_X", [1, 2.5, True]),
    "tuple assigned": lambda m: setattr(m, "points_Y", (0.1, 0.2)),
    "float64 array": lambda m: m.set_values(x=_rng.random(300) * 1e6),
    "float16 array": lambda m: m.set_values(y=np.linspace(0, 1, 30, dtype=np.float16)),
    "int array": lambda m: m.set_values(z=np.arange(2**40, 2**40 + 30)),
    "points": lambda m: m.set_3Dpoints(_rng.random((4, 5, 3))),
    "emptied": lambda m: m.init_values(),
    "colour and tags": lambda m: (m.set_color(0.5), m.set_attribute(["points"])),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_packed_bytes_match_value_by_value_packing(change):
    link = RawSocket()
    metric = Metric(x=_rng.random(200), y=[0.1 * i for i in range(200)], z=np.float32([1.5, 2.5]), label="m")
    chart = Chart(link, metrics=[metric, Metric(y=[3, 4])]).position(1, 2, 3).set_window(9)
    chart.proto.to_panel = "board"  # a field encoded after the payload
    chart.update()
    assert link.sent[-1] == elementwise(chart)
    change(metric)
    metric.set_label("changed")  # a change made on the lists themselves raises no flag
    chart.update()
    assert link.sent[-1] == elementwise(chart)
    metric.append_values(x=[0.3], y=[0.7])
    chart.update()
    assert link.sent[-1] == elementwise(chart)
    assert metric._needs_update is False


def test_refused_appended_value_leaves_no_stale_bytes(recorder):
    metric = Metric(x=[1.0, 2.0])
    chart = Chart(recorder, metrics=[metric])
    chart.update()
    metric.append_values(x=["three"])
    with pytest.raises(TypeError):
        chart.update()
    metric.points_X[-1] = 3.0
    chart.update()
    assert packed(recorder.last) == [([1.0, 2.0, 3.0], [], [], "")]
