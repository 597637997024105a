import math
import os
import pathlib

import numpy as np
import pytest

from kovix.render.dotcloud import DotCloud


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = tmp_path / "u"
    home.mkdir()
    monkeypatch.chdir(home)
    return str(home)


def test_bare_cloud_sends_no_payload_and_no_path(recorder):
    DotCloud(recorder).update()
    assert recorder.last.type == "DotCloud"
    assert recorder.last.WhichOneof("data") is None and list(recorder.last.filepath) == []


@pytest.mark.parametrize(
    "given, expected",
    [
        ("clouds/a.ply", "{home}/clouds/a.ply"),
        ("", "{home}"),
        ("../x/./y.glb", "{parent}/x/y.glb"),
        ("/data//b.laz", "/data/b.laz"),
        (pathlib.PurePath("p.las"), "{home}/p.las"),
    ],
)
def test_constructor_path_is_absolute(recorder, home, given, expected):
    DotCloud(recorder, given).update()
    sent = recorder.last
    assert list(sent.filepath) == [expected.format(home=home, parent=os.path.dirname(home))]
    assert sent.WhichOneof("data") is None


def test_paths_accumulate_then_go_out_once(recorder, home):
    cloud = DotCloud(recorder).obj("a.las").obj("/data/b.laz")
    cloud.update().update()
    assert [list(s.filepath) for s in recorder.sent] == [[f"{home}/a.las", "/data/b.laz"], []]


@pytest.mark.parametrize("setter", ["elevation_texture", "particle_texture"])
def test_textures_are_absolute_and_travel_once(recorder, home, setter):
    cloud = DotCloud(recorder)
    getattr(cloud, setter)("img/t.png")
    cloud.update().update()
    first, second = recorder.sent
    assert getattr(first.dotcloud, setter).value == f"{home}/img/t.png"
    assert not second.dotcloud.HasField(setter)
    assert second.WhichOneof("data") == "dotcloud"


@pytest.mark.parametrize(
    "setter, arg, value",
    [
        ("point_is_circle", (True,), 1.0),
        ("point_is_circle", (), 0.0),
        ("point_is_circle", ("yes",), 1.0),
        ("point_is_deep", (0,), 0.0),
        ("point_is_deep", ([1],), 1.0),
        ("point_size", (2,), 2.0),
        ("point_size", (0,), 0.1),
        ("point_size", (-1,), 0.1),
        ("point_size", (math.nan,), 0.1),
        ("point_size", (), 0.1),
    ],
)
def test_number_setters(recorder, setter, arg, value):
    getattr(DotCloud(recorder), setter)(*arg).update()
    assert getattr(recorder.last.dotcloud, setter).value == pytest.approx(value)


def test_settings_travel_once(recorder):
    DotCloud(recorder).point_size(3).point_is_deep(True).update().update()
    first, second = recorder.sent
    assert (first.dotcloud.point_size.value, first.dotcloud.point_is_deep.value) == (3.0, 1.0)
    assert second.dotcloud.ListFields() == []


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.point_size(None),
        lambda c: c.point_size("big"),
        lambda c: c.obj(None),
        lambda c: c.obj(np.zeros((4, 3))),
        lambda c: c.elevation_texture(3),
    ],
    ids=["size-none", "size-text", "obj-none", "obj-points", "texture-number"],
)
def test_refused_values_write_and_send_nothing(recorder, call):
    cloud = DotCloud(recorder).auto_update()
    recorder.sent.clear()
    with pytest.raises(TypeError):
        call(cloud)
    assert recorder.sent == []
    assert cloud.proto.dotcloud.ListFields() == [] and list(cloud.proto.filepath) == []


def test_auto_update_sends_at_once(recorder):
    cloud = DotCloud(recorder).auto_update()
    assert cloud.point_size(3) is cloud
    assert recorder.last.dotcloud.point_size.value == 3.0


def test_clone_draws_a_new_name_on_the_shared_envelope(recorder):
    cloud = DotCloud(recorder).auto_update()
    recorder.sent.clear()
    old_name = cloud.name
    twin = cloud.clone()
    assert recorder.sent == []
    assert twin.proto is cloud.proto and twin.name != old_name
    assert cloud.name == old_name and cloud.proto.name == twin.name
    assert twin.name.startswith("DotCloud_")


def test_points_instead_of_a_file_are_refused_with_a_pointer_to_solidchart(recorder):
    with pytest.raises(TypeError, match=r"filepath: .*SolidChart"):
        DotCloud(recorder, [[0.0, 1.0, 2.0]])
