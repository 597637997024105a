import io
import re
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from kovix.explain import ModelEmbed as model_embed_module  # noqa: E402
from kovix.explain import embed as embed_module  # noqa: E402
from kovix.explain.embed import embed  # noqa: E402
from kovix.explain.ModelEmbed import ModelEmbed  # noqa: E402

TIMING = re.compile(r"t-SNE done! Time elapsed: (\S+) seconds\n")


@pytest.fixture(autouse=True)
def one_thread():
    """t-SNE on a few dozen samples is fastest on one thread, and a busy machine stays usable."""
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def digits():
    data = load_digits()
    picked = np.concatenate([np.flatnonzero(data.target == c)[:15] for c in (0, 1, 2)])
    return data.data[picked], data.target[picked]


class RecordingTSNE:
    """Stands in for the estimator: keeps its keywords, returns zeros."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        RecordingTSNE.made.append(self)

    def fit_transform(self, X):
        return np.zeros((len(X), self.kwargs.get("n_components", 2)))


@pytest.fixture
def recording_tsne(monkeypatch):
    RecordingTSNE.made = []
    monkeypatch.setattr(embed_module, "TSNE", RecordingTSNE)
    return RecordingTSNE


# embed.embed


def test_embed_hands_the_defaults_to_the_estimator(recording_tsne, capsys):
    embed.embed(np.ones((5, 3)), "not a number")
    (estimator,) = recording_tsne.made
    assert estimator.kwargs == {
        "n_components": 2,
        "perplexity": 30,
        "early_exaggeration": 12.0,
        "learning_rate": 200.0,
        "max_iter": 1000,
        "n_iter_without_progress": 300,
        "min_grad_norm": 1e-7,
        "metric": "euclidean",
        "init": "random",
        "verbose": 0,
        "random_state": None,
        "method": "barnes_hut",
        "angle": 0.5,
        "n_jobs": None,
    }
    assert type(estimator.kwargs["perplexity"]) is int
    assert TIMING.fullmatch(capsys.readouterr().out)


@pytest.mark.parametrize("n_components", [2, 3])
def test_embed_runs_and_prints_its_time(digits, capsys, n_components):
    X, _ = digits
    result = embed.embed(X, n_components=n_components, n_iter=250, random_state=0)
    assert result.shape == (len(X), n_components)
    elapsed = TIMING.fullmatch(capsys.readouterr().out).group(1)
    assert float(elapsed) > 0 and repr(float(elapsed)) == elapsed


def test_embed_failure_prints_nothing(capsys):
    with pytest.raises(ValueError):
        embed.embed(np.ones((5, 3)))  # perplexity must be below the sample count
    assert capsys.readouterr().out == ""


def test_embed_rejects_a_seventeenth_argument(recording_tsne):
    with pytest.raises(TypeError):
        embed.embed(*range(17))
    assert recording_tsne.made == []


# ModelEmbed


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("mode", [1, 1.0, True])
def test_mode_1_saves_embed_png(digits, in_tmp, mode):
    X, y = digits
    assert ModelEmbed(X, y).embed_fig(mode) is None
    assert [p.name for p in in_tmp.iterdir()] == ["embed.png"]
    assert plt.imread(in_tmp / "embed.png").ndim == 3


def test_mode_2_returns_the_canvas_as_rgb(digits, in_tmp):
    X, _ = digits
    figures = plt.get_fignums()
    rgb = ModelEmbed(X).embed_fig(2)
    width, height = (plt.rcParams["figure.figsize"][i] * plt.rcParams["figure.dpi"] for i in (0, 1))
    assert rgb.dtype == np.uint8
    assert rgb.shape == (round(height), round(width), 3)
    assert rgb.min() < 255  # something was drawn
    assert list(in_tmp.iterdir()) == []
    assert plt.get_fignums() == figures


@pytest.mark.parametrize("mode", [0, 3])
def test_invalid_mode_prints_and_writes_nothing(digits, in_tmp, capsys, mode):
    X, _ = digits
    assert ModelEmbed(X).embed_fig(mode) is None
    assert capsys.readouterr().out == "Invalid mode\n"
    assert list(in_tmp.iterdir()) == []


@pytest.mark.parametrize("labels, legend", [(None, False), ("empty", False), ("digits", True)])
def test_legend_only_with_labels(digits, in_tmp, monkeypatch, labels, legend):
    X, y = digits
    gt = {None: None, "empty": np.array([]), "digits": y}[labels]
    legends = []
    real_legend = plt.legend

    def spy(*args, **kwargs):
        legends.append((args, kwargs))
        return real_legend(*args, **kwargs)

    monkeypatch.setattr(model_embed_module.plt, "legend", spy)
    made = ModelEmbed(X) if gt is None else ModelEmbed(X, gt)
    made.embed_fig(2)
    assert bool(legends) == legend
    if legend:
        (handles, names), kwargs = legends[0]
        assert kwargs == {"title": "Classes"}
        assert len(handles) == len(names) == 3


def test_default_labels_are_not_shared(digits):
    X, _ = digits
    first, second = ModelEmbed(X), ModelEmbed(X)
    first.gt_label.append(1)
    assert second.gt_label == [] and ModelEmbed(X).gt_label == []


def test_three_components(digits, in_tmp):
    X, _ = digits
    made = ModelEmbed(X, n_components=3)
    assert made.embed_transform().shape == (len(X), 3)
    assert made.embed_fig(2).shape[2] == 3


def test_one_component_fails_and_closes_its_figure(digits, in_tmp):
    X, _ = digits
    figures = plt.get_fignums()
    with pytest.raises(IndexError):
        ModelEmbed(X, n_components=1).embed_fig()
    assert plt.get_fignums() == figures


@pytest.mark.parametrize(
    "run",
    [
        lambda X: embed.embed(X, n_iter=250, random_state=0),
        lambda X: ModelEmbed(X).embed_fig(mode=2),
    ],
    ids=["embed", "embed_fig"],
)
def test_progress_goes_to_a_terminal_stderr_only(digits, in_tmp, capsys, monkeypatch, run):
    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    X = digits[0][:40]
    run(X)
    assert terminal.getvalue().startswith("\rt-SNE of 40 samples ...")
    assert "done in" in terminal.getvalue()
    out = capsys.readouterr().out
    assert out == "" or TIMING.fullmatch(out)
