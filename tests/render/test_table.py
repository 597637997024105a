import os

import pytest

from kovix.render.table import Table


@pytest.fixture
def csv_file(tmp_path):
    def make(content: bytes, name: str = "data.csv") -> str:
        path = tmp_path / name
        path.write_bytes(content)
        return str(path)

    return make


@pytest.fixture
def table(recorder, csv_file):
    """A table over a header line and ten data rows, its first send already made."""
    made = Table(recorder, csv_file(b"a,b\n" + b"".join(b"%d,%d\n" % (i, i) for i in range(10))))
    made.update()
    return made


def rows(recorder):
    return list(recorder.last.table.custom_row)


@pytest.mark.parametrize(
    "content, num_rows",
    [
        (b"h\n1\n2\n3\n", 3),
        (b"h\n1\n2\n3", 3),
        (b"h\n1\n2\n\n", 3),
        (b"h\r1\r2\r3\r", 3),
        (b"h\r\n1\r\n2\r\n3", 3),
        (b"h\n1\n2\n3\n\n", 4),
        (b"only header", 0),
        (b"", -1),
    ],
)
def test_line_count(recorder, csv_file, content, num_rows):
    assert Table(recorder, csv_file(content)).num_rows == num_rows


def test_first_send_carries_path_and_header(recorder, csv_file, tmp_path, monkeypatch):
    csv_file(b"h\n1\n2\n3\n", "t.csv")
    monkeypatch.chdir(tmp_path)
    made = Table(recorder, "sub/../t.csv")
    assert made.abs_path == os.path.join(str(tmp_path), "t.csv")
    assert recorder.sent == []
    made.update()
    assert recorder.last.type == "Table"
    assert list(recorder.last.filepath) == [made.abs_path]
    assert recorder.last.table.HasField("header") and recorder.last.table.header.value == 0
    assert not recorder.last.table.custom_header and not recorder.last.table.custom_row
    made.update()
    assert list(recorder.last.filepath) == []
    assert recorder.last.WhichOneof("data") == "table" and not recorder.last.table.HasField("header")


def test_table_without_file(recorder):
    made = Table(recorder)
    made.update()
    assert recorder.last.table.HasField("header") and list(recorder.last.filepath) == []
    with pytest.raises(AttributeError):
        made[0]


@pytest.mark.parametrize("path, error", [("missing.csv", FileNotFoundError), ("", IsADirectoryError)])
def test_unreadable_file(recorder, tmp_path, monkeypatch, path, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        Table(recorder, path)


@pytest.mark.parametrize(
    "index, selected",
    [
        (-1, [9]),
        (slice(2, 5), [2, 3, 4]),
        (slice(None, None, 4), [0, 4, 8]),
        (slice(8, 20), [8, 9]),
        (slice(5, 2), []),
        (slice(None, None, -3), [9, 6, 3, 0]),
        ([3, 3, -1], [3, 3, 9]),
        ([True] + [False] * 8 + [True], [0, 9]),
    ],
)
def test_indexing_selects_rows(recorder, table, index, selected):
    assert table[index] is None
    table.update()
    assert rows(recorder) == selected
    assert list(recorder.last.filepath) == [table.abs_path]


@pytest.mark.parametrize(
    "index, error",
    [
        (10, IndexError),
        (-11, IndexError),
        (1.5, IndexError),
        ("a", IndexError),
        ([True], IndexError),
        (slice(0, 5, 0), ValueError),
    ],
)
def test_bad_index_changes_nothing(recorder, table, index, error):
    with pytest.raises(error):
        table[index]
    table.update()
    assert rows(recorder) == [] and list(recorder.last.filepath) == []


def test_every_indexing_repeats_the_path(recorder, csv_file):
    made = Table(recorder, csv_file(b"h\n1\n2\n"))
    made[0]
    made[1:]
    made.update()
    assert list(recorder.last.filepath) == [made.abs_path] * 3
    assert rows(recorder) == [0, 1]
    made[-1]
    made.update()
    assert list(recorder.last.filepath) == [made.abs_path]


def test_empty_file_indexing(recorder, csv_file):
    made = Table(recorder, csv_file(b""))
    with pytest.raises(IndexError):
        made[0]
    made[:]
    made.update()
    assert rows(recorder) == [] and len(recorder.last.filepath) == 2


@pytest.mark.parametrize(
    "args, header, names, printed",
    [
        ((), 0, [], ""),
        ((None,), None, [], ""),
        ((3,), 3, [], ""),
        ((True,), 1, [], ""),
        (("anything",), 0, [], ""),
        ((2.5, ["x", "y"]), 7, ["x", "y"], "TypeError: Header should be a integer or None\n"),
        ((0, ["a", 1]), 0, [], "TypeError: Names should be a list of strings\n"),
        ((4, ("a", "b")), 4, ["a", "b"], ""),
    ],
)
def test_header(recorder, table, capsys, args, header, names, printed):
    table.header(7)
    assert table.header(*args) is table
    assert capsys.readouterr().out == printed
    table.update()
    sent = recorder.last.table
    assert (sent.header.value if sent.HasField("header") else None) == header
    assert list(sent.custom_header) == names


def test_header_names_accumulate_until_a_send(recorder, table):
    table.header(0, ["a", "b"]).header(0, ["a", "b"]).update()
    assert list(recorder.last.table.custom_header) == ["a", "b", "a", "b"]


def test_header_refuses_uniterable_names_after_setting_the_header(recorder, table):
    table.auto_update()
    count = len(recorder.sent)
    with pytest.raises(TypeError):
        table.header(5, None)
    assert len(recorder.sent) == count
    assert table.proto.table.header.value == 5


def test_header_out_of_range(table):
    with pytest.raises(ValueError):
        table.header(2**31)


@pytest.mark.parametrize(
    "calls, by_int, by_str, printed",
    [
        ([["a", "b"]], [], ["a", "b"], ""),
        ([[True, 2]], [1, 2], [], ""),
        ([["a", "b"], [1]], [1], ["a", "b"], ""),
        (
            [["a"], [1], ["a", 1]],
            [],
            [],
            "TypeError: Usecols should be a list of strings or integers exclusively\n",
        ),
        ([[0], [1.5]], [], [], "TypeError: Usecols should be a list of strings or integers exclusively\n"),
        ([[]], [], [], ""),
        ([None], [], [], ""),
    ],
)
def test_column(recorder, table, capsys, calls, by_int, by_str, printed):
    for usecols in calls:
        assert table.column(usecols) is table
    assert capsys.readouterr().out == printed
    table.update()
    assert list(recorder.last.table.custom_column_int) == by_int
    assert list(recorder.last.table.custom_column_str) == by_str


@pytest.mark.parametrize(
    "call, sends",
    [
        (lambda t: t.column([]), False),
        (lambda t: t.column(["a", 1]), False),
        (lambda t: t.column(["a"]), True),
        (lambda t: t.column([2]), True),
        (lambda t: t.header(2.5), True),
        (lambda t: t.header(0, [1]), True),
    ],
)
def test_auto_update_per_call(recorder, table, capsys, call, sends):
    table.auto_update()
    count = len(recorder.sent)
    assert call(table) is table
    assert len(recorder.sent) == count + sends


def test_column_refuses_a_non_iterable_count(table):
    with pytest.raises(TypeError):
        table.column(5)
    assert not table.proto.table.custom_column_int


def test_clone_shares_the_envelope_under_a_new_name(recorder, table):
    twin = table.clone()
    assert twin.proto is table.proto
    assert twin.get_name() != table.get_name()
    assert table.proto.name == twin.get_name()
    assert (twin.abs_path, twin.num_rows) == (table.abs_path, table.num_rows)
    twin[0]
    twin.column(["a"])
    table.update()
    assert recorder.last.id == table.proto.id
    assert recorder.last.name == twin.get_name()
    assert rows(recorder) == [0] and list(recorder.last.table.custom_column_str) == ["a"]


def test_pointing_at_another_file(recorder, table, csv_file):
    other = csv_file(b"h\n1\n", "other.csv")
    table._filepath(other)
    assert table.num_rows == 1
    table[0]
    table.update()
    assert list(recorder.last.filepath) == [other, other]
