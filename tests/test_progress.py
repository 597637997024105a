import io

import pytest

from kovix._progress import Progress


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_counts_on_a_terminal_and_ends_the_line():
    stream = Terminal()
    with Progress("steps", total=3, stream=stream) as progress:
        for _ in range(4):
            progress.advance()
    shown = stream.getvalue()
    assert shown.split("\r")[1:4] == ["steps: 0/3", "steps: 1/3", "steps: 2/3"]
    assert shown.split("\r")[-1].startswith("steps: 3/3 done in ") and shown.endswith(" s\n")


def test_failure_ends_the_line_as_stopped():
    stream = Terminal()
    with pytest.raises(RuntimeError), Progress("t-SNE", stream=stream):
        raise RuntimeError("boom")
    assert stream.getvalue() == "\rt-SNE ...\rt-SNE ... stopped\n"


@pytest.mark.parametrize("stream", [io.StringIO(), None], ids=["pipe", "captured-stderr"])
def test_silent_when_not_a_terminal(stream, capsys):
    with Progress("steps", total=2, stream=stream) as progress:
        progress.advance()
    assert not progress.enabled
    assert (stream.getvalue() if stream else "") == ""
    assert capsys.readouterr() == ("", "")
