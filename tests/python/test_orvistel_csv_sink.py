"""The csv_sink op of quorvane._orvistel, checked against Python's csv module and raw bytes."""

from __future__ import annotations

import collections
import csv
import math
import os
import pwd
import statistics
import subprocess

import pytest
import tavrel

import quorvane._orvistel  # noqa: F401  (registers the ops)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty current directory, for the relative paths of csv:// targets."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def sink(payload):
    assert tavrel.run_op("csv_sink", payload) is payload
    return payload


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.reader(handle))


def tree(root):
    """Every path under root, relative, for 'nothing was touched' checks."""
    found = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(found)


class Untouchable:
    """A payload value that records any attempt to read it as a row."""

    def __init__(self):
        self.touched = False

    def keys(self):
        self.touched = True
        raise AssertionError("read as a row")

    def __iter__(self):
        self.touched = True
        raise AssertionError("read as a row")


# --- target ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("targets", "status", "path"),
    [
        pytest.param({"handleUri": "csv://u.csv", "handle": "csv://h.csv", "csvPath": "p.csv"},
                     "handled via csv://u.csv", "u.csv", id="handleUri-first"),
        pytest.param({"handle": "csv://h.csv", "csvPath": "p.csv"}, "handled via csv://h.csv", "h.csv",
                     id="handle-next"),
        pytest.param({"csvPath": "p.csv"}, "handled via csv://p.csv", "p.csv", id="csvPath-last"),
        pytest.param({"handleUri": b"csv://b.csv"}, "handled via csv://b.csv", "b.csv", id="bytes"),
        pytest.param({"handle": bytearray(b"csv://ba.csv")}, "handled via csv://ba.csv", "ba.csv", id="bytearray"),
        pytest.param({"csvPath": "csv://a.csv"}, "handled via csv://csv://a.csv", os.path.join("csv:", "a.csv"),
                     id="csvPath-with-scheme"),
        pytest.param({"handleUri": "csv://sp ace/\u00e9.csv"}, "handled via csv://sp ace/\u00e9.csv",
                     os.path.join("sp ace", "\u00e9.csv"), id="path-used-unchanged"),
    ],
)
def test_target_selection(targets, status, path, workdir):
    payload = sink({**targets, "data": {"k": 1}})
    assert payload["status"] == status
    assert type(payload["status"]) is str
    assert read_rows(workdir / path) == [["k"], ["1"]]


@pytest.mark.parametrize(
    "targets",
    [
        pytest.param({"handleUri": None, "handle": "csv://h.csv"}, id="handleUri-none"),
        pytest.param({"handleUri": 7, "csvPath": "p.csv"}, id="handleUri-int"),
        pytest.param({"handle": 1.5, "csvPath": "p.csv"}, id="handle-float"),
        pytest.param({"csvPath": None}, id="csvPath-none"),
        pytest.param({"csvPath": 3}, id="csvPath-int"),
    ],
)
def test_unusable_target_is_an_error(targets, workdir):
    data = Untouchable()
    payload = {**targets, "data": data}
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_op("csv_sink", payload)
    assert info.value.cpp_type == "pybind11::cast_error"
    assert info.value.op == "csv_sink"
    assert "status" not in payload
    assert not data.touched
    assert tree(workdir) == []


@pytest.mark.parametrize(
    "target",
    ["CSV://a.csv", "csv:/a.csv", " csv://a.csv", "file://a.csv", "a.csv", ""],
    ids=["upper-case", "one-slash", "leading-space", "other-scheme", "bare-path", "empty"],
)
def test_other_targets_only_set_status(target, workdir):
    data = Untouchable()
    payload = sink({"handleUri": target, "data": data})
    assert payload["status"] == "handled via " + target
    assert not data.touched
    assert tree(workdir) == []


def test_absolute_path_is_not_a_csv_target(workdir):
    target = str(workdir / "a.csv")
    assert sink({"handle": target, "data": {"k": 1}})["status"] == "handled via " + target
    assert tree(workdir) == []


def test_no_target_key(workdir):
    payload = sink({"data": {"k": 1}})
    assert payload == {"data": {"k": 1}, "status": "handled via "}
    assert tree(workdir) == []


@pytest.mark.parametrize("key", ["handleUri", "handle", "csvPath"])
def test_target_not_utf8_fails_before_any_file(key, workdir):
    target = b"\xff.csv" if key == "csvPath" else b"csv://\xff.csv"
    payload = {key: target, "data": {"k": 1}}
    with pytest.raises(UnicodeDecodeError):
        tavrel.run_op("csv_sink", payload)
    assert "status" not in payload
    assert tree(workdir) == []


# --- which row is written ----------------------------------------------------


class MyDict(dict):
    pass


ROWS = [
    pytest.param({"data": {"a": 1, "b": "x"}, "stats": {"mean": 2}}, [["a", "b"], ["1", "x"]], id="data-dict"),
    pytest.param({"data": MyDict(z=3)}, [["z"], ["3"]], id="data-dict-subclass"),
    pytest.param({"data": collections.OrderedDict([("q", 1), ("p", 2)])}, [["q", "p"], ["1", "2"]],
                 id="data-ordered-dict"),
    pytest.param({"data": [("a", 1), ("b", 2)]}, [["a", "b"], ["1", "2"]], id="data-pairs"),
    pytest.param({"data": [1.0, 2.0], "stats": {"mean": 1.5, "se": 0.5}}, [["mean", "se"], ["1.5", "0.5"]],
                 id="data-list-then-stats"),
    pytest.param({"data": [1.0, 2.0]}, [["value"], ["[1.0, 2.0]"]], id="data-list-as-value"),
    pytest.param({"data": 5, "stats": 7, "mean": 3}, [["value"], ["5"]], id="data-number-as-value"),
    pytest.param({"data": None, "mean": 3}, [["value"], ["None"]], id="data-none-as-value"),
    pytest.param({"stats": {"mean": 1.5}, "mean": 9}, [["mean"], ["1.5"]], id="stats-only"),
    pytest.param({"stats": 5, "mean": 1.5, "se": 0.25, "standardError": 0.25}, [["mean", "se"], ["1.5", "0.25"]],
                 id="built-mean-se"),
    pytest.param({"mean": 1.5, "standardError": 0.25}, [["mean"], ["1.5"]], id="built-mean-only"),
    pytest.param({"data": {}, "stats": {"mean": 1}}, None, id="empty-data-dict"),
    pytest.param({"data": [], "stats": {"mean": 1}}, None, id="empty-data-list"),
    pytest.param({"data": "", "stats": {"mean": 1}}, None, id="empty-data-str"),
    pytest.param({"stats": "", "mean": 1}, None, id="empty-stats-str"),
    pytest.param({"se": 0.5, "standardError": 0.5}, None, id="se-without-mean"),
    pytest.param({}, None, id="nothing"),
]


@pytest.mark.parametrize(("fields", "rows"), ROWS)
def test_row_selection(fields, rows, workdir):
    payload = sink({"handleUri": "csv://out/sub/run.csv", **fields})
    assert payload["status"] == "handled via csv://out/sub/run.csv"
    if rows is None:
        assert tree(workdir) == []
    else:
        assert read_rows(workdir / "out" / "sub" / "run.csv") == rows


def test_list_value_is_quoted_repr(workdir):
    sink({"handleUri": "csv://v.csv", "data": [1.0, 2.0]})
    assert (workdir / "v.csv").read_bytes() == b'value\n"[1.0, 2.0]"\n'


# --- file layout ---------------------------------------------------------------


def test_header_once_then_one_line_per_call(workdir):
    for _ in range(2):
        sink({"handleUri": "csv://r.csv", "data": {"a": 1, "b": 2}})
    assert (workdir / "r.csv").read_bytes() == b"a,b\n1,2\n1,2\n"


def test_header_written_into_empty_file(workdir):
    (workdir / "e.csv").write_bytes(b"")
    sink({"handleUri": "csv://e.csv", "data": {"a": 1}})
    assert (workdir / "e.csv").read_bytes() == b"a\n1\n"


@pytest.mark.parametrize(
    ("existing", "expected"),
    [
        pytest.param(b"x,y,z\n", b"x,y,z\n1\n", id="other-header-not-compared"),
        pytest.param(b"x,y", b"x,y\n1\n", id="unterminated-line-ended-first"),
        pytest.param(b"a\r\n1\r\n", b"a\r\n1\r\n1\n", id="crlf-file-appended-with-lf"),
    ],
)
def test_existing_file_is_only_appended(existing, expected, workdir):
    (workdir / "x.csv").write_bytes(existing)
    sink({"handleUri": "csv://x.csv", "data": {"a": 1}})
    assert (workdir / "x.csv").read_bytes() == expected


# Files whose last line lacks its line break, as a writer killed part-way leaves them.
UNTERMINATED = {
    "last-row": (b"k\n1", [["k"], ["1"], ["2"]]),
    "header-only": (b"k", [["k"], ["2"]]),
    "carriage-return": (b"k\n1\r", [["k"], ["1"], ["2"]]),
}


@pytest.mark.parametrize("ending", UNTERMINATED)
def test_row_after_an_unterminated_line_starts_a_line_of_its_own(ending, workdir):
    existing, rows = UNTERMINATED[ending]
    (workdir / "t.csv").write_bytes(existing)
    sink({"handleUri": "csv://t.csv", "data": {"k": 2}})
    assert (workdir / "t.csv").read_bytes() == existing + b"\n2\n"
    assert read_rows(workdir / "t.csv") == rows


@pytest.mark.parametrize("ending", UNTERMINATED)
def test_line_break_before_a_failed_write_is_taken_back(ending, run_python, tmp_path):
    existing, _ = UNTERMINATED[ending]
    (tmp_path / "t.csv").write_bytes(existing)
    found = run_python(
        f"""
        import resource, signal
        import tavrel
        import quorvane._orvistel

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        # Room for the line break alone: the row itself fails with EFBIG.
        limit = {len(existing)} + 1
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            tavrel.run_op("csv_sink", {{"handleUri": "csv://t.csv", "data": {{"k": 2}}}})
            emit(None)
        except tavrel.OpError as error:
            emit(str(error))
        """
    ).result
    assert found == "csv_sink_op: failed to write file: t.csv"
    assert (tmp_path / "t.csv").read_bytes() == existing


def test_file_that_cannot_be_read_is_appended_to_as_it_ends(run_python, tmp_path):
    """Where the last byte can't be read, the row follows it as it is."""
    path = tmp_path / "w.csv"
    path.write_bytes(b"k\n1")
    path.chmod(0o200)
    nobody = pwd.getpwnam("nobody")
    if os.geteuid() == 0:
        # Root reads every file: the writer runs as nobody, who may only write this one.
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
        tmp_path.chmod(0o711)
    found = run_python(
        f"""
        import os
        import tavrel
        import quorvane._orvistel

        if os.geteuid() == 0:
            os.setgid({nobody.pw_gid})
            os.setuid({nobody.pw_uid})
        try:
            open("w.csv", "rb").close()
            emit("readable")
        except PermissionError:
            payload = {{"handleUri": "csv://w.csv", "data": {{"k": 2}}}}
            tavrel.run_op("csv_sink", payload)
            emit(payload["status"])
        """
    ).result
    assert found == "handled via csv://w.csv"
    assert path.read_bytes() == b"k\n12\n"


def test_average_then_sink_writes_stats(workdir):
    window = [1, 2, 3, 4]
    payload = tavrel.run_pipeline(["average", "csv_sink"], {"window": window, "handleUri": "csv://stats.csv"})
    assert payload["status"] == "handled via csv://stats.csv"
    se = math.sqrt(statistics.pvariance(window) / len(window))
    expected = f"mean,se,standardError\n{statistics.fmean(window)!r},{se!r},{se!r}\n"
    assert expected == "mean,se,standardError\n2.5,0.5590169943749475,0.5590169943749475\n"
    assert (workdir / "stats.csv").read_bytes() == expected.encode()


class Shown:
    def __str__(self):
        return "shown"


@pytest.mark.parametrize(
    ("value", "text"),
    [
        pytest.param("plain", "plain", id="str"),
        pytest.param("", '""', id="empty-str-alone-is-quoted"),
        pytest.param("caf\u00e9", "caf\u00e9", id="non-ascii"),
        pytest.param(None, "None", id="none"),
        pytest.param(True, "True", id="true"),
        pytest.param(42, "42", id="int"),
        pytest.param(0.1, "0.1", id="float"),
        pytest.param(1e-5, "1e-05", id="small-float"),
        pytest.param(1e16, "1e+16", id="large-float"),
        pytest.param(math.nan, "nan", id="nan"),
        pytest.param(math.inf, "inf", id="inf"),
        pytest.param(-0.0, "-0.0", id="negative-zero"),
        pytest.param(Shown(), "shown", id="custom-str"),
        pytest.param(b"ab", "b'ab'", id="bytes"),
    ],
)
def test_value_rendering(value, text, workdir):
    sink({"handleUri": "csv://v.csv", "data": {"k": value}})
    assert (workdir / "v.csv").read_bytes() == ("k\n" + text + "\n").encode("utf-8")


def test_plain_numbers_are_not_quoted(workdir):
    row = {"mean": 2.5, "se": 0.5590169943749475, "n": 4, "ok": True}
    sink({"handleUri": "csv://n.csv", "data": row})
    expected = ",".join(row) + "\n" + ",".join(str(v) for v in row.values()) + "\n"
    assert (workdir / "n.csv").read_bytes() == expected.encode()
    assert b"\r" not in (workdir / "n.csv").read_bytes()


def test_fields_needing_quotes_read_back_exactly(workdir):
    row = {
        "a,b": "a,b",
        'say "hi"': 'say "hi"',
        "multi\nline": "line1\nline2",
        "cr": "cr\rhere",
        "crlf": "x\r\ny",
        "plain": "plain",
        "quote": '"',
    }
    for _ in range(2):
        sink({"handleUri": "csv://q.csv", "data": row})
    assert read_rows(workdir / "q.csv") == [list(row), list(row.values()), list(row.values())]


def test_quoting_bytes(workdir):
    sink({"handleUri": "csv://q.csv", "data": {"a,b": 'say "hi"', "x": "1"}})
    assert (workdir / "q.csv").read_bytes() == b'"a,b",x\n"say ""hi""",1\n'


# --- errors ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "existing"),
    [("", {}), ("notes.txt/run.csv", {"notes.txt": b"notes"})],
    ids=["empty-path", "parent-is-a-file"],
)
def test_path_that_cannot_be_opened(path, existing, workdir):
    for name, content in existing.items():
        (workdir / name).write_bytes(content)
    payload = {"handleUri": "csv://" + path, "data": {"k": 1}}
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_op("csv_sink", payload)
    assert str(info.value) == "csv_sink_op: failed to open file: " + path
    assert info.value.cpp_type == "std::runtime_error"
    assert "status" not in payload
    assert tree(workdir) == sorted(existing)
    for name, content in existing.items():
        assert (workdir / name).read_bytes() == content


def test_target_that_is_a_directory(workdir):
    (workdir / "out").mkdir()
    payload = {"handleUri": "csv://out", "data": {"k": 1}}
    with pytest.raises(tavrel.OpError) as info:
        tavrel.run_op("csv_sink", payload)
    assert "filesystem_error" in info.value.cpp_type
    assert "status" not in payload
    assert tree(workdir) == ["out"]


class StrRaises:
    def __str__(self):
        raise ZeroDivisionError("no text")


ALL_OR_NOTHING = [
    pytest.param({"a": 1, "b": StrRaises()}, ZeroDivisionError, id="str-raises"),
    pytest.param({b"a": 1}, KeyError, id="bytes-key"),
    pytest.param(collections.defaultdict(int, {b"k": 1}), KeyError, id="bytes-key-defaultdict"),
    pytest.param({b"k\x00x": 1, "k": 2}, KeyError, id="bytes-key-with-nul"),
    pytest.param({"a": 1, b"a\xff": 2}, UnicodeDecodeError, id="bytes-key-not-utf8"),
    pytest.param({"a": 1, "b": "\ud800"}, tavrel.OpError, id="lone-surrogate-value"),
    pytest.param({"a": 1, 2: 3}, tavrel.OpError, id="later-key-not-text"),
    pytest.param({"a": 1, "\udc80": 3}, tavrel.OpError, id="lone-surrogate-key"),
]


@pytest.mark.parametrize("existing", [b"", b"a,b\n1,2\n", b"a,b\n1,2"], ids=["empty", "with-rows", "unterminated"])
@pytest.mark.parametrize(("row", "error"), ALL_OR_NOTHING)
def test_failed_row_leaves_file_as_it_was(row, error, existing, workdir):
    (workdir / "f.csv").write_bytes(existing)
    items = list(row.items())
    payload = {"handleUri": "csv://f.csv", "data": row}
    with pytest.raises(error) as info:
        tavrel.run_op("csv_sink", payload)
    if error is tavrel.OpError:
        assert info.value.cpp_type == "pybind11::cast_error"
    assert (workdir / "f.csv").read_bytes() == existing
    assert "status" not in payload
    assert list(row.items()) == items


@pytest.mark.parametrize(("row", "error"), ALL_OR_NOTHING)
def test_failed_row_creates_no_file_or_directory(row, error, workdir):
    payload = {"handleUri": "csv://sub/f.csv", "data": row}
    with pytest.raises(error):
        tavrel.run_op("csv_sink", payload)
    assert tree(workdir) == []
    assert "status" not in payload
    # a later good row on that path starts the file with its header
    sink({"handleUri": "csv://sub/f.csv", "data": {"k": 1}})
    assert (workdir / "sub" / "f.csv").read_bytes() == b"k\n1\n"


class Refetch(dict):
    """A row whose own item access refuses every key."""

    def __getitem__(self, key):
        raise LookupError(key)


def test_values_are_read_from_the_dict_itself(workdir):
    sink({"handleUri": "csv://d.csv", "data": Refetch(a=1, b=2)})
    assert read_rows(workdir / "d.csv") == [["a", "b"], ["1", "2"]]


@pytest.mark.parametrize(
    ("row", "rows"),
    [
        pytest.param({"a\x00b": 1, "a": 2}, [["a\x00b", "a"], ["1", "2"]], id="nul-inside-and-prefix-key"),
        pytest.param({"a\x00": 1}, [["a\x00"], ["1"]], id="nul-at-end"),
    ],
)
def test_key_with_nul_gets_its_own_value(row, rows, workdir):
    sink({"handleUri": "csv://n.csv", "data": row})
    assert read_rows(workdir / "n.csv") == rows


@pytest.mark.parametrize(
    ("row", "written", "rows"),
    [
        pytest.param({"a": ""}, b'a\n""\n', [["a"], [""]], id="empty-value"),
        pytest.param({"": 1}, b'""\n1\n', [[""], ["1"]], id="empty-key"),
        pytest.param({"": ""}, b'""\n""\n', [[""], [""]], id="both-empty"),
        pytest.param({"a": "", "b": ""}, b"a,b\n,\n", [["a", "b"], ["", ""]], id="two-empty-stay-bare"),
    ],
)
def test_lone_empty_field_reads_back_as_a_row(row, written, rows, workdir):
    sink({"handleUri": "csv://e.csv", "data": row})
    assert (workdir / "e.csv").read_bytes() == written
    assert read_rows(workdir / "e.csv") == rows


def test_bytes_key_error_is_the_key_error(workdir):
    payload = {"handleUri": "csv://b.csv", "data": {b"k": 1}}
    with pytest.raises(KeyError) as info:
        tavrel.run_op("csv_sink", payload)
    assert info.value.args == ("k",)
    assert not isinstance(info.value, tavrel.OpError)
    assert "status" not in payload


@pytest.mark.parametrize(
    ("existing", "after_retry"),
    [(None, b"k\nfits\n"), (b"", b"k\nfits\n"), (b"k\nold\n", b"k\nold\nfits\n")],
    ids=["new-file", "empty-file", "with-rows"],
)
def test_failed_write_leaves_the_file_as_it_was(existing, after_retry, run_python):
    found = run_python(
        f"""
        import os, resource, signal
        import tavrel
        import quorvane._orvistel

        existing = {existing!r}
        if existing is not None:
            with open("big.csv", "wb") as f:
                f.write(existing)
        # a write past the limit fails with EFBIG instead of killing the process
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, hard))
        payload = {{"handleUri": "csv://big.csv", "data": {{"k": "x" * 100000}}}}
        try:
            tavrel.run_op("csv_sink", payload)
            outcome = None
        except tavrel.OpError as error:
            outcome = [str(error), error.cpp_type, error.op]
        with open("big.csv", "rb") as f:
            after_failure = f.read()
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        tavrel.run_op("csv_sink", {{"handleUri": "csv://big.csv", "data": {{"k": "fits"}}}})
        with open("big.csv", "rb") as f:
            after_retry = f.read()
        emit({{
            "outcome": outcome,
            "status-set": "status" in payload,
            "after-failure": after_failure.hex(),
            "after-retry": after_retry.hex(),
        }})
        """
    ).result
    assert found["outcome"] == [
        "csv_sink_op: failed to write file: big.csv",
        "std::runtime_error",
        "csv_sink",
    ]
    assert found["status-set"] is False
    assert bytes.fromhex(found["after-failure"]) == (existing or b"")
    assert bytes.fromhex(found["after-retry"]) == after_retry


@pytest.fixture
def append_only(tmp_path):
    """A CSV file with rows that the file system lets no one shorten (chattr +a)."""
    path = tmp_path / "log.csv"
    path.write_bytes(b"k\nold\n")
    marked = subprocess.run(["chattr", "+a", path], capture_output=True, text=True, check=False)
    if marked.returncode != 0:
        pytest.skip(f"the file system here refuses chattr +a: {marked.stderr.strip()}")
    yield path
    subprocess.run(["chattr", "-a", path], check=True)


def test_failed_write_that_cannot_be_taken_back_says_so(append_only, run_python):
    found = run_python(
        f"""
        import resource, signal
        import tavrel
        import quorvane._orvistel

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        # Room for five more bytes: the write stops part-way through the line.
        limit = {append_only.stat().st_size} + 5
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        payload = {{"handleUri": "csv://{append_only}", "data": {{"k": "x" * 1000}}}}
        try:
            tavrel.run_op("csv_sink", payload)
            emit(None)
        except tavrel.OpError as error:
            emit([str(error), "status" in payload])
        """
    ).result
    assert found == [
        f"csv_sink_op: failed to write file: {append_only}; "
        "the file could not be restored to its former length",
        False,
    ]
    assert append_only.read_bytes() == b"k\nold\nxxxxx"
