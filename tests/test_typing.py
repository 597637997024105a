"""The public types as an editor or type checker sees them: chained setters keep the object's own type."""

import textwrap

import pytest

mypy_api = pytest.importorskip("mypy.api")

SCRIPT = textwrap.dedent(
    """
    from typing import assert_type

    import kovix
    from kovix.load import Load
    from kovix.render.chart import Chart
    from kovix.render.dial import Dial
    from kovix.render.image import Image
    from kovix.render.metric import Metric
    from kovix.render.model import Model
    from kovix.render.panel import Panel
    from kovix.render.table import Table
    from kovix.render.text import Text

    ctx = kovix.Context().launch()
    assert_type(ctx.text("loss").font_size(0.5).position(0, 1, 0).color((1, 1, 1)), Text)
    assert_type(ctx.panel("p").set_background_color((0.0, 0.0, 0.0)).update(), Panel)
    assert_type(ctx.image().position(1, 2, 3), Image)
    assert_type(ctx.model(), Model)
    assert_type(ctx.load("scene.kvx"), Load)
    assert_type(Dial(ctx.socket).set_max(1.0).set_indicator_value(0.5).debug(), Dial)
    assert_type(Chart(ctx.socket).set_title("t").metric(y=[1.0]), Metric)
    assert_type(Table(ctx.socket, "a.csv").column(["a"]), Table)
    ctx.text("loss").font_size("big")  # the one error
    """
)


def test_chained_setters_and_factories_are_typed(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    out, err, status = mypy_api.run(
        [
            str(script),
            "--cache-dir",
            str(tmp_path / "cache"),
            "--ignore-missing-imports",
            "--no-error-summary",
        ]
    )
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert len(errors) == 1, out + err
    bad_line = next(n for n, line in enumerate(SCRIPT.splitlines(), 1) if "the one error" in line)
    assert f"script.py:{bad_line}: error: Argument 1 has incompatible type" in errors[0]
