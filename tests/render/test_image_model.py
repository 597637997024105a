import io

import numpy as np
import pytest

from kovix.proto import kobj_pb2
from kovix.render.image import Image
from kovix.render.model import Model


def npy(data: bytes) -> np.ndarray:
    return np.load(io.BytesIO(data), allow_pickle=False)


def test_image_pixels_travel_when_set(recorder):
    pixels = np.random.default_rng(0).random((4, 5, 3)).astype(np.float32)
    img = Image(recorder, pixels)
    assert img.position(1, 2, 3) is img and img.scale(2, 2, 2) is img
    img.update()
    sent = recorder.last
    assert sent.type == "Image" and list(sent.image.shape) == [4, 5, 3]
    assert np.array_equal(npy(sent.image.np_bytes), pixels)
    img.update()
    assert recorder.last.image.np_bytes == b""
    assert img.data(pixels[..., 0]) is img and len(recorder.sent) == 2
    img.update(data=pixels * 0)
    assert npy(recorder.last.image.np_bytes).max() == 0


PICTURE = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)


@pytest.mark.parametrize(
    "pixels",
    [PICTURE, PICTURE[:, ::2], np.asfortranarray(PICTURE.astype(np.float32)), PICTURE[..., 0]],
    ids=["rgb", "strided", "fortran-float", "grey"],
)
def test_sent_envelope_and_copy_hold_the_npy_file_of_the_pixels(recorder, pixels):
    img = Image(recorder).position(1, 2, 3)
    expected = kobj_pb2.Kobj()
    expected.CopyFrom(img.proto)
    buffer = io.BytesIO()
    np.save(buffer, pixels, allow_pickle=False)
    expected.image.np_bytes = buffer.getvalue()
    expected.image.shape.extend(pixels.shape)
    img.update(data=pixels)
    assert recorder.last == expected and img.copy == expected
    img.update()
    assert not recorder.last.HasField("image") and img.copy.image.np_bytes == b""


def refuse(message, debug):
    raise ConnectionError("engine gone")


@pytest.mark.parametrize("how", ["constructor", "setter", "failed send"])
def test_pixels_waiting_for_a_send_do_not_follow_later_changes(recorder, monkeypatch, how):
    data = PICTURE.copy()
    img = Image(recorder, data) if how == "constructor" else Image(recorder)
    if how == "setter":
        img.data(data)
    elif how == "failed send":
        with monkeypatch.context() as patch, pytest.raises(ConnectionError):
            patch.setattr(recorder, "add_to_q", refuse)
            img.update(data=data)
    data[:] = 0
    img.update()
    assert np.array_equal(npy(recorder.last.image.np_bytes), PICTURE)


@pytest.mark.parametrize("bad", [np.zeros(3), np.zeros((1, 2, 3, 4))])
def test_image_refuses_non_pictures(bad):
    with pytest.raises(ValueError, match="height x width"):
        Image(None, bad)


def test_model_onnx_file_inputs_and_previews(recorder, tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(b"not really a model")
    model = Model(recorder)
    assert model.onnx(str(path)) is model
    assert model.proto.onnx.onnx_filepath == str(path)
    batch = np.ones((1, 3, 4, 4), dtype=np.float32)
    model.inputs(batch).xai_previews({"/conv/Conv": np.eye(4)}, "gradcam").update()
    sent = recorder.last
    assert sent.type == "Onnx" and sent.onnx.onnx_filepath == str(path)
    assert npy(sent.onnx.np_bytes).shape == (1, 3, 4, 4)
    (preview,) = sent.onnx.xai_previews
    assert (preview.node_name, preview.kind) == ("/conv/Conv", "gradcam")
    assert np.array_equal(npy(preview.np_bytes), np.eye(4))
    # a later sample goes out alone; the engine keeps the model
    model.inputs(batch * 2).debug()
    assert recorder.last.onnx.onnx_filepath == "" and recorder.debug_flags[-1] is True
    assert not model.proto.onnx.np_bytes


def test_model_errors(tmp_path):
    model = Model(None)
    with pytest.raises(FileNotFoundError):
        model.onnx(tmp_path / "missing.onnx")
    with pytest.raises(ValueError, match="kind"):
        model.xai_previews({}, "saliency")


@pytest.mark.heavy
def test_model_torch_export_readable_before_send(recorder):
    torch = pytest.importorskip("torch")
    onnx = pytest.importorskip("onnx")
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(), torch.nn.Linear(4 * 6 * 6, 2)
    )
    example = torch.randn(1, 3, 8, 8, requires_grad=True)
    model = Model(recorder).torch(net, example, name="tiny", opset_version=17)
    graph = onnx.load_from_string(model.proto.onnx.onnx_bytes).graph
    assert [n.op_type for n in graph.node] == ["Conv", "Relu", "Flatten", "Gemm"]
    assert graph.node[0].name == "/0/Conv"
    model.inputs(example).update()
    assert recorder.last.onnx.model_name == "tiny"
    assert npy(recorder.last.onnx.np_bytes).shape == (1, 3, 8, 8)
    assert model.proto.onnx.onnx_bytes == b""


@pytest.mark.heavy
def test_model_torch_export_puts_back_each_modules_mode(recorder):
    torch = pytest.importorskip("torch")
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4), torch.nn.Flatten(), torch.nn.Linear(4 * 6 * 6, 2)
    )
    net.train()
    net[1].eval()  # a frozen BatchNorm inside a model in training
    before = [m.training for m in net.modules()]

    Model(recorder).torch(net, torch.randn(1, 3, 8, 8))

    assert [m.training for m in net.modules()] == before
    frozen = net[1].running_mean.clone()
    net(torch.randn(2, 3, 8, 8))  # a training step's forward pass
    assert torch.equal(net[1].running_mean, frozen)
