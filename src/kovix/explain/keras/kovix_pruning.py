"""Magnitude pruning of Keras classifiers while they train."""

import math

from kovix._progress import Progress


def _progress_callback(progress: Progress):
    """A Keras callback that counts training batches on ``progress``."""
    import tensorflow as tf

    class ProgressCallback(tf.keras.callbacks.Callback):
        def on_train_batch_end(self, batch, logs=None) -> None:
            progress.advance()

    return ProgressCallback()


class kovix_pruning:
    """Prunes classification models by weight magnitude while training them.

    Needs the model and training data; serves pre-trained models, newly defined and trained ones, and
    untrained ones.
    """

    def __init__(self, model=None) -> None:
        self.model = model

    def pruning_model(
        self,
        train_data,
        train_labels,
        batch_size: int = 128,
        epochs: int = 2,
        validation_split: float = 0.1,
        initial_sparsity: float = 0.50,
        final_sparsity: float = 0.80,
        begin_step: int = 0,
        end_step: int = 0,
    ):
        """Wraps the model for low-magnitude pruning under a polynomial-decay schedule, compiles it for
        integer labels (adam, sparse cross-entropy on logits, accuracy), trains it and returns it, wrappers
        still on. Pruning summaries go to a new temporary directory, left in place.

        `end_step` 0 ends the schedule at the last training step (batches per epoch times `epochs`, at
        least `begin_step` + 1): a schedule that begins and ends on the same step would divide by zero.
        """
        import tempfile

        import tensorflow as tf
        import tensorflow_model_optimization as tfmot

        prune_low_magnitude = tfmot.sparsity.keras.prune_low_magnitude
        steps = _training_steps(train_data, batch_size, epochs, validation_split)
        if end_step == 0:
            end_step = max(begin_step + 1, steps)
        pruning_params = {
            "pruning_schedule": tfmot.sparsity.keras.PolynomialDecay(
                initial_sparsity=initial_sparsity,
                final_sparsity=final_sparsity,
                begin_step=begin_step,
                end_step=end_step,
            )
        }
        model_for_pruning = prune_low_magnitude(self.model, **pruning_params)
        model_for_pruning.compile(
            optimizer="adam",
            loss=tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True),
            metrics=["accuracy"],
        )
        log_dir = tempfile.mkdtemp()
        callbacks = [
            tfmot.sparsity.keras.UpdatePruningStep(),
            tfmot.sparsity.keras.PruningSummaries(log_dir=log_dir),
        ]
        progress = Progress("pruning, training steps", total=steps)
        if progress.enabled:
            callbacks.append(_progress_callback(progress))
        with progress:
            model_for_pruning.fit(
                train_data,
                train_labels,
                batch_size=batch_size,
                epochs=epochs,
                validation_split=validation_split,
                callbacks=callbacks,
            )
        return model_for_pruning


def _training_steps(train_data, batch_size: int, epochs: int, validation_split: float) -> int:
    """Number of optimiser steps `fit` will take; 1 when the data's length cannot be read."""
    first = train_data
    if isinstance(train_data, dict):
        first = next(iter(train_data.values()), None)
    elif isinstance(train_data, (list, tuple)):
        first = train_data[0] if train_data else None
    try:
        samples = int(first.shape[0]) if hasattr(first, "shape") else len(first)
    except TypeError:
        return 1
    # `fit` takes None for both: no validation split, batches of 32.
    train_samples = int(samples * (1.0 - (validation_split or 0.0)))
    return max(1, math.ceil(train_samples / (batch_size or 32))) * epochs
