"""Tiny seeded Torch models and a small picture for the explanation tests."""

from types import SimpleNamespace

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from PIL import Image
from torch import nn

NUM_CLASSES = 4
ANCHORS = 2


class TinyCNN(nn.Module):
    """Two conv blocks (in-place ReLUs, as common classifiers use them) and a linear head."""

    def __init__(self, num_classes: int = NUM_CLASSES):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 6, 3, padding=1),
            nn.ReLU(inplace=True),
            nn.Conv2d(6, 8, 3, padding=1, stride=2),
            nn.ReLU(inplace=True),
        )
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(8, num_classes)

    def forward(self, x):
        return self.fc(self.pool(self.features(x)).flatten(1))


class TopLeftNet(nn.Module):
    """Classifier that sees only the top-left quarter of its input."""

    def __init__(self):
        super().__init__()
        self.body = TinyCNN()

    def forward(self, x):
        h, w = x.shape[2] // 2, x.shape[3] // 2
        return self.body(x[:, :, :h, :w])


class YoloHead(nn.Module):
    """Detection head: raw map N x A x R x Q x (5 + K) and elementwise detections N x (A*R*Q) x (5 + K)."""

    def __init__(self):
        super().__init__()
        self.img_sizes = []

    def forward(self, x, img_size):
        self.img_sizes.append(img_size)
        n, _, rows, cols = x.shape
        raw = x.view(n, ANCHORS, 5 + NUM_CLASSES, rows, cols).permute(0, 1, 3, 4, 2).contiguous()
        detections = torch.sigmoid(raw).view(n, -1, 5 + NUM_CLASSES)
        return detections, raw


class MustNotRun(nn.Module):
    def forward(self, x):
        raise AssertionError("module of an unknown layer kind was called")


def conv(cin, cout, k=3, stride=1):
    return nn.Sequential(nn.Conv2d(cin, cout, k, stride=stride, padding=k // 2), nn.LeakyReLU(0.1))


class TinyDarknet(nn.Module):
    """Darknet-style detector: conv, strided conv, upsample, shortcut, route needing the halving
    fallback, conv, shortcut read of the halved map, an unknown layer kind, conv, yolo."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.module_defs = [
            {"type": "convolutional"},  # 0: 8 x H
            {"type": "convolutional"},  # 1: 8 x H/2
            {"type": "upsample"},  # 2: 8 x H
            {"type": "shortcut", "from": ["-3"]},  # 3: layer 2 + layer 0
            {"type": "route", "layers": ["1", "-1"]},  # 4: layer 3 is twice layer 1: halved, 16 x H/2
            {"type": "convolutional"},  # 5: 8 x H/2
            {"type": "shortcut", "from": [3, 0]},  # 6: + halved layer 3 (only the first entry counts)
            {"type": "dropout"},  # 7: unknown kind, passed over
            {"type": "convolutional"},  # 8: A * (5 + K) x H/2
            {"type": "yolo"},  # 9
        ]
        self.module_list = nn.ModuleList(
            [
                conv(3, 8),
                conv(8, 8, stride=2),
                nn.Upsample(scale_factor=2),
                nn.Identity(),
                nn.Identity(),
                conv(16, 8, k=1),
                nn.Identity(),
                MustNotRun(),
                nn.Conv2d(8, ANCHORS * (5 + NUM_CLASSES), 1),
                YoloHead(),
            ]
        )

    def forward(self, x):
        m = self.module_list
        l0 = m[0](x)
        l1 = m[1](l0)
        l3 = m[2](l1) + l0
        l3_half = F.interpolate(l3, scale_factor=[0.5, 0.5])
        l5 = m[5](torch.cat([l1, l3_half], 1))
        l6 = l5 + l3_half
        return m[9](m[8](l6), (416, 416))


class DefsModel(nn.Module):
    """A model made from the given definitions and modules."""

    def __init__(self, module_defs, modules):
        super().__init__()
        self.module_defs = module_defs
        self.module_list = nn.ModuleList(modules)


@pytest.fixture(autouse=True)
def one_torch_thread():
    """Tiny models run fastest on one thread, and do not compete with a busy machine."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def parts():
    """Building blocks for hand-made Darknet definitions."""
    return SimpleNamespace(
        NUM_CLASSES=NUM_CLASSES,
        DefsModel=DefsModel,
        MustNotRun=MustNotRun,
        YoloHead=YoloHead,
        conv=conv,
        head=lambda cin: nn.Conv2d(cin, ANCHORS * (5 + NUM_CLASSES), 1),
    )


@pytest.fixture
def tiny_cnn():
    torch.manual_seed(0)
    return TinyCNN().eval()


@pytest.fixture
def top_left_net():
    torch.manual_seed(0)
    return TopLeftNet().eval()


@pytest.fixture
def darknet():
    return TinyDarknet()


@pytest.fixture
def picture():
    rng = np.random.default_rng(0)
    arr = rng.integers(0, 256, size=(20, 28, 3), dtype=np.uint8)
    arr[:10, :14] = [220, 40, 40]
    return Image.fromarray(arr, "RGB")
