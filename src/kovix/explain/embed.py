"""Timed t-SNE embedding of a dataset."""

import time

from sklearn.manifold import TSNE

from kovix._progress import Progress


class embed:
    """Namespace of the timed t-SNE: call ``embed.embed(dataset, ...)``."""

    def embed(
        dataset,
        dataset_channels=3,
        n_components=2,
        perplexity=30,
        early_exaggeration=12.0,
        learning_rate=200.0,
        n_iter=1000,
        n_iter_without_progress=300,
        min_grad_norm=1e-7,
        metric="euclidean",
        init="random",
        verbose=0,
        random_state=None,
        method="barnes_hut",
        angle=0.5,
        n_jobs=None,
    ):
        """Embed `dataset` (samples x features) with t-SNE, print the time taken, return the coordinates.

        `dataset_channels` is accepted and ignored; `n_iter` is the estimator's iteration count; the other
        arguments go to scikit-learn's `TSNE` unchanged. Progress is shown on standard error when it is a
        terminal.
        """
        start = time.time()
        tsne = TSNE(
            n_components=n_components,
            perplexity=perplexity,
            early_exaggeration=early_exaggeration,
            learning_rate=learning_rate,
            max_iter=n_iter,
            n_iter_without_progress=n_iter_without_progress,
            min_grad_norm=min_grad_norm,
            metric=metric,
            init=init,
            verbose=verbose,
            random_state=random_state,
            method=method,
            angle=angle,
            n_jobs=n_jobs,
        )
        with Progress(f"t-SNE of {len(dataset)} samples"):
            result = tsne.fit_transform(dataset)
        elapsed = time.time() - start
        print(f"t-SNE done! Time elapsed: {elapsed} seconds")
        return result
