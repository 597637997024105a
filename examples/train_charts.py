"""Training loop feeding a chart, a dial and a pie chart.

A softmax classifier learns scikit-learn's bundled 8x8 digits with plain NumPy; after every epoch the loss
and accuracy curves grow, the dial shows the accuracy and the pie the predicted classes.

Run with `python examples/train_charts.py`; it starts the bundled engine when none answers.
"""

from __future__ import annotations

import numpy as np

import kovix
from kovix.render.chart import Chart
from kovix.render.dial import Dial
from kovix.render.metric import Metric
from kovix.render.pieplot import PiePlot


def load_data() -> tuple[np.ndarray, np.ndarray]:
    from sklearn.datasets import load_digits

    digits = load_digits()
    return digits.data / 16.0, digits.target


def main(epochs: int = 15) -> None:
    x, y = load_data()
    rng = np.random.default_rng(0)
    weights = rng.normal(0.0, 0.01, (x.shape[1], 10))
    onehot = np.eye(10)[y]

    ctx = kovix.Context().launch()
    try:
        board = ctx.panel("training", width=1.0, height=1.0)
        board.set_background_color((0.08, 0.08, 0.12)).update()

        # A chart holds data series (Metric); update() sends only the series that changed.
        loss = Metric(label="loss").set_color(1.0, 0.4, 0.3)
        accuracy = Metric(label="accuracy").set_color(0.3, 0.9, 0.4)
        chart = Chart(ctx.socket, "digits", data_domain=(0, epochs), metrics=[loss, accuracy])
        board.add_kobj(chart.position(-2, 1, 0))
        chart.update()

        dial = Dial(ctx.socket).set_max(1.0).position(3, 2, 0)
        board.add_kobj(dial)
        pie = PiePlot(ctx.socket).position(3, -2, 0)
        board.add_kobj(pie)

        for epoch in range(epochs):
            logits = x @ weights
            probs = np.exp(logits - logits.max(axis=1, keepdims=True))
            probs /= probs.sum(axis=1, keepdims=True)
            weights -= 0.5 * x.T @ (probs - onehot) / len(x)

            epoch_loss = float(-np.mean(np.log(probs[np.arange(len(y)), y] + 1e-12)))
            predicted = probs.argmax(axis=1)
            epoch_accuracy = float(np.mean(predicted == y))

            loss.append_values(x=[epoch], y=[epoch_loss])
            accuracy.append_values(x=[epoch], y=[epoch_accuracy])
            chart.update()
            dial.set_indicator_value(epoch_accuracy).update()
            counts = np.bincount(predicted, minlength=10)
            pie.pielabels({str(digit): float(count) for digit, count in enumerate(counts)}).update()
        print(f"accuracy after {epochs} epochs: {epoch_accuracy:.2f}")
    finally:
        ctx.close()


if __name__ == "__main__":
    main()
