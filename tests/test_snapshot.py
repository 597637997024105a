import re

import numpy as np
import pytest

from kovix.proto import snapshot_pb2
from kovix.render.kobj import Kobj
from kovix.snapshot import Snapshot


class Sent(Kobj):
    def __init__(self, nsocket, basetype="Sent"):
        super().__init__(nsocket, basetype)

    def _clear_data(self):
        self.proto.ClearField("data")


@pytest.fixture
def onnx_file(tmp_path):
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])],
        "one",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
    )
    model = helper.make_model(graph)
    path = tmp_path / "one.onnx"
    onnx.save(model, str(path))
    return path, model.SerializeToString()


def sent_model(recorder, onnx_path="", npy_path="", np_bytes=b""):
    obj = Sent(recorder, "Onnx")
    obj.proto.onnx.onnx_filepath = str(onnx_path)
    obj.proto.onnx.numpy_filepath = str(npy_path)
    obj.proto.onnx.np_bytes = np_bytes
    return obj.update()


def test_serialize_empty_snapshot(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    Snapshot(None).serialize()
    (name,) = [p.name for p in tmp_path.iterdir()]
    assert re.fullmatch(r"0[0-9a-f]{8}\.kvxx", name)
    assert (tmp_path / name).read_bytes() == b""
    assert capsys.readouterr().out == f"Saving  {name}\n"


@pytest.mark.parametrize("given, written", [("run1", "run1.kvxx"), ("run1.kvxx", "run1.kvxx.kvxx")])
def test_serialize_named(tmp_path, monkeypatch, capsys, given, written):
    monkeypatch.chdir(tmp_path)
    Snapshot(None).serialize(given)
    assert (tmp_path / written).exists()
    assert capsys.readouterr().out == f"Saving  {written}\n"


def test_serialize_generated_names_share_timestamp(tmp_path, monkeypatch, recorder):
    monkeypatch.chdir(tmp_path)
    snap = Snapshot(recorder)
    snap.capture({})
    snap.serialize()
    snap.serialize()
    names = sorted(p.name for p in tmp_path.iterdir())
    assert len(names) == 2
    nanos = str(snap.proto.timestamp.ToNanoseconds())
    assert all(re.fullmatch(nanos + r"[0-9a-f]{8}\.kvxx", n) for n in names)
    with pytest.raises(TypeError):
        snap.serialize(5)


def test_capture_order_and_file_round_trip(tmp_path, recorder):
    a = Sent(recorder).position(1, 2, 3).update()
    b = Sent(recorder).update()
    snap = Snapshot(recorder)
    snap.capture({b.proto.id: b, a.proto.id: a})
    first = snap.proto.timestamp.ToNanoseconds()
    snap.capture({1: a, 2: b})
    assert [e.id for e in snap.proto.kobj_pack] == [b.proto.id, a.proto.id, a.proto.id, b.proto.id]
    assert snap.proto.kobj_pack[1] == a.copy
    assert snap.proto.timestamp.ToNanoseconds() >= first
    snap.serialize(str(tmp_path / "s"))
    back = snapshot_pb2.Snapshot()
    back.ParseFromString((tmp_path / "s.kvxx").read_bytes())
    assert back == snap.proto


def test_capture_embeds_model_and_array_files(tmp_path, recorder, onnx_file):
    onnx_path, onnx_bytes = onnx_file
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    npy = tmp_path / "a.npy"
    np.save(npy, array)
    model = sent_model(recorder, onnx_path, npy)
    snap = Snapshot(recorder)
    snap.capture({0: model})
    for env in (snap.proto.kobj_pack[0], model.copy):
        assert env.onnx.onnx_bytes == onnx_bytes and env.onnx.onnx_filepath == ""
        assert env.onnx.numpy_filepath == ""
        assert np.array_equal(np.load(__import__("io").BytesIO(env.onnx.np_bytes)), array)
    # the copy now carries the bytes: a second capture reads no file
    onnx_path.unlink()
    npy.unlink()
    snap.capture({0: model})
    assert snap.proto.kobj_pack[1].onnx.onnx_bytes == onnx_bytes


def test_capture_keeps_paths_it_cannot_embed(tmp_path, recorder):
    npy = tmp_path / "a.npy"
    np.save(npy, np.zeros(2))
    model = sent_model(recorder, tmp_path / "missing.onnx", npy, np_bytes=b"present")
    other = Sent(recorder).update()
    snap = Snapshot(recorder)
    snap.capture({0: model, 1: other})
    env = snap.proto.kobj_pack[0].onnx
    assert env.np_bytes == b"present" and env.numpy_filepath == str(npy)
    assert env.onnx_filepath.endswith("missing.onnx") and env.onnx_bytes == b""
    assert snap.proto.kobj_pack[1] == other.copy


def test_capture_refuses_unsent_objects_before_recording(recorder):
    sent = Sent(recorder).update()
    snap = Snapshot(recorder)
    with pytest.raises(ValueError, match="never sent"):
        snap.capture({0: sent, 1: Sent(recorder)})
    assert len(snap.proto.kobj_pack) == 0


def test_capture_of_a_non_mapping_fails_after_setting_the_timestamp(recorder):
    snap = Snapshot(recorder)
    with pytest.raises(AttributeError):
        snap.capture([Sent(recorder).update()])
    assert snap.proto.timestamp.ToNanoseconds() > 0 and len(snap.proto.kobj_pack) == 0
