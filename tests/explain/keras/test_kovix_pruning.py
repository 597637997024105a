import numpy as np
import pytest

from kovix.explain.keras.kovix_pruning import kovix_pruning

pytestmark = pytest.mark.heavy


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    import tempfile

    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def _classifier(tf):
    tf.keras.utils.set_random_seed(0)
    return tf.keras.Sequential(
        [tf.keras.layers.Input((8,)), tf.keras.layers.Dense(32, activation="relu"), tf.keras.layers.Dense(3)]
    )


def test_pruned_model_is_wrapped_compiled_and_sparse(tf, temp_root):
    pytest.importorskip("tensorboard", reason="the pruning summaries are written with TensorBoard")
    from tensorflow_model_optimization.python.core.sparsity.keras import pruning_wrapper

    data = np.random.default_rng(0).normal(size=(80, 8)).astype(np.float32)
    labels = np.random.default_rng(1).integers(0, 3, 80)
    model = _classifier(tf)

    # 18 steps an epoch for 6 epochs: the toolkit prunes every 100th step, so step 100 prunes once.
    pruned = kovix_pruning(model).pruning_model(data, labels, 4, 6)

    wrappers = [layer for layer in pruned.layers if isinstance(layer, pruning_wrapper.PruneLowMagnitude)]
    assert len(wrappers) == 2 and pruned is not model
    loss, accuracy = pruned.evaluate(data, labels, verbose=0)
    assert np.isfinite(loss) and 0.0 <= accuracy <= 1.0
    kernel = wrappers[0].layer.kernel.numpy()
    assert np.mean(kernel == 0) == pytest.approx(0.8, abs=0.02)
    assert len([p for p in temp_root.iterdir() if p.is_dir()]) == 1


def test_none_batch_size_and_split_reach_fit_as_keras_takes_them(tf, temp_root):
    pytest.importorskip("tensorboard", reason="the pruning summaries are written with TensorBoard")
    data = np.random.default_rng(0).normal(size=(40, 8)).astype(np.float32)
    labels = np.random.default_rng(1).integers(0, 3, 40)

    pruned = kovix_pruning(_classifier(tf)).pruning_model(
        data, labels, batch_size=None, epochs=1, validation_split=None
    )

    assert pruned.optimizer.iterations.numpy() == 2  # 40 samples in Keras' default batches of 32


def test_without_model_fails_before_making_a_log_dir(temp_root):
    with pytest.raises(ValueError):
        kovix_pruning().pruning_model(np.zeros((4, 8)), np.zeros(4))
    assert not [p for p in temp_root.iterdir() if p.is_dir()]


def test_progress_counts_training_steps_on_a_terminal_stderr(tf, temp_root, monkeypatch, capsys):
    pytest.importorskip("tensorboard", reason="the pruning summaries are written with TensorBoard")
    import io
    import sys

    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    data = np.random.default_rng(0).normal(size=(40, 8)).astype(np.float32)
    labels = np.random.default_rng(1).integers(0, 3, 40)

    kovix_pruning(_classifier(tf)).pruning_model(data, labels, batch_size=8, epochs=2, validation_split=0.0)

    final = terminal.getvalue().split("\r")[-1]
    assert final.startswith("pruning, training steps: 10/10 done in ")
    assert "pruning, training steps" not in capsys.readouterr().out
