"""The csv_sink op beside other writers of the same file: other processes, and a lock held elsewhere.

A writer that may wait for a lock is a child interpreter, so that one that
waits for ever fails its test instead of hanging the run.
"""

from __future__ import annotations

import csv
import fcntl
import os
import pathlib
import tempfile
import textwrap
import time

import pytest
import tavrel

import quorvane._orvistel  # noqa: F401  (registers the ops)


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.reader(handle))


def wait_until(condition, children, what, timeout=60):
    """Wait until ``condition()`` holds; a child that ended before that fails the test."""
    deadline = time.monotonic() + timeout
    while not condition():
        for child in children:
            if child.poll() is not None:
                pytest.fail(f"a writer ended before {what}:\n" + child.finish().describe())
        assert time.monotonic() < deadline, f"it never came about that {what}"
        time.sleep(0.01)


def wait_for(path, children):
    """Wait until ``path`` exists; a child that ended without making it fails the test."""
    wait_until(path.exists, children, f"{path.name} appeared")


def has_descriptor_on(pid, path):
    """Whether process ``pid`` holds a descriptor of the file at ``path``."""
    wanted = os.stat(path)
    with os.scandir(f"/proc/{pid}/fd") as entries:
        for entry in entries:
            try:
                found = os.stat(entry.path)
            except OSError:
                continue
            if (found.st_dev, found.st_ino) == (wanted.st_dev, wanted.st_ino):
                return True
    return False


# Runs in each writer: waits for the test's go-ahead, so that all of them start at once.
AWAIT_GO = """\
import os
import tavrel
import quorvane._orvistel
open(f"ready-{name}", "w").close()
while not os.path.exists("go"):
    pass
"""


@pytest.fixture
def spawn_writer(spawn_python):
    """Start a writer named ``name`` that waits for the go-ahead, then runs ``body``."""

    def spawn(name, body):
        return spawn_python(f"name = {name!r}\n" + AWAIT_GO + textwrap.dedent(body))

    return spawn


def test_writers_creating_one_file_at_once_write_one_header(spawn_writer, tmp_path):
    writers, files = 6, 60
    body = f"""
    for f in range({files}):
        tavrel.run_op("csv_sink", {{"handleUri": f"csv://out/{{f}}.csv", "data": {{"writer": name}}}})
    emit(None)
    """
    children = [spawn_writer(str(k), body) for k in range(writers)]
    for k in range(writers):
        wait_for(tmp_path / f"ready-{k}", children)
    (tmp_path / "go").touch()
    for child in children:
        child.finish().result

    for f in range(files):
        rows = read_rows(tmp_path / "out" / f"{f}.csv")
        assert rows[0] == ["writer"], f
        assert sorted(rows[1:]) == [[str(k)] for k in range(writers)], f


def test_failing_writer_removes_no_line_of_another(spawn_writer, tmp_path):
    """One process appends rows while another's writes all fail, past its file size limit."""
    rows = 20_000
    shared = tmp_path / "shared.csv"
    appender = spawn_writer(
        "appender",
        f"""
    # Starts once the failing writer is at work, so that the two overlap.
    while not os.path.exists("failing-started"):
        pass
    for i in range({rows}):
        tavrel.run_op("csv_sink", {{"handleUri": "csv://{shared}", "data": {{"who": f"B{{i}}"}}}})
    open("appender-done", "w").close()
    emit(None)
    """,
    )
    failing = spawn_writer(
        "failing",
        f"""
    import resource, signal
    # A write past the limit then fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    open("failing-started", "w").close()
    attempts, written, messages = 0, 0, set()
    while not os.path.exists("appender-done"):
        attempts += 1
        try:
            tavrel.run_op("csv_sink", {{"handleUri": "csv://{shared}", "data": {{"who": "A"}}}})
            written += 1
        except tavrel.OpError as error:
            messages.add(str(error))
    emit({{"attempts": attempts, "written": written, "messages": sorted(messages)}})
    """,
    )
    for name in ("appender", "failing"):
        wait_for(tmp_path / f"ready-{name}", [appender, failing])
    (tmp_path / "go").touch()
    appender.finish().result
    outcome = failing.finish().result

    assert outcome["written"] == 0
    assert outcome["attempts"] > 0
    assert outcome["messages"] == [f"csv_sink_op: failed to write file: {shared}"]
    assert read_rows(shared) == [["who"]] + [[f"B{i}"] for i in range(rows)]


def test_lock_held_elsewhere_fails_after_a_bounded_wait(run_python, tmp_path):
    """The lock is the interpreter's own, through a descriptor of its own, as a user may take it."""
    path = tmp_path / "locked.csv"
    path.write_bytes(b"k\n1\n")
    found = run_python(
        """
        import fcntl
        import tavrel
        import quorvane._orvistel

        payload = {"handleUri": "csv://locked.csv", "data": {"k": 2}}
        with open("locked.csv", "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            try:
                tavrel.run_op("csv_sink", payload)
                refusal = None
            except tavrel.OpError as error:
                refusal = [str(error), error.cpp_type, "status" in payload]
            with open("locked.csv", "rb") as file:
                while_locked = file.read().decode()
        tavrel.run_op("csv_sink", payload)
        emit({"refusal": refusal, "while-locked": while_locked})
        """,
        timeout=60,
    ).result
    assert found == {
        "refusal": [
            "csv_sink_op: timed out waiting for another writer's lock on file: locked.csv",
            "std::runtime_error",
            False,
        ],
        "while-locked": "k\n1\n",
    }
    assert read_rows(path) == [["k"], ["1"], ["2"]]


def rotate(path):
    path.rename(path.with_name(path.name + ".1"))


def replace_with(content):
    def replace(path):
        fresh = path.with_name("fresh.csv")
        fresh.write_bytes(content)
        os.replace(fresh, path)

    return replace


# What the holder of the lock does to the file while a writer waits for it, and
# the rows that the file the path then names must hold.
WHILE_WAITING = [
    pytest.param(lambda path: path.unlink(), [["k"], ["2"]], id="deleted"),
    pytest.param(rotate, [["k"], ["2"]], id="rotated"),
    pytest.param(replace_with(b""), [["k"], ["2"]], id="replaced-by-an-empty-file"),
    pytest.param(replace_with(b"k\n9\n"), [["k"], ["9"], ["2"]], id="replaced-by-a-file-with-rows"),
]


@pytest.mark.parametrize(("change", "rows"), WHILE_WAITING)
def test_row_goes_to_the_file_the_path_names_once_locked(change, rows, spawn_python, tmp_path):
    path = tmp_path / "log.csv"
    path.write_bytes(b"k\n1\n")
    with open(path, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        writer = spawn_python(
            """
            import tavrel
            import quorvane._orvistel

            payload = {"handleUri": "csv://log.csv", "data": {"k": 2}}
            tavrel.run_op("csv_sink", payload)
            emit(payload["status"])
            """,
            timeout=60,
        )
        # The writer has opened the file and waits for the lock.
        wait_until(lambda: has_descriptor_on(writer.pid, path), [writer], "the writer opened the file")
        change(path)
        fcntl.flock(holder, fcntl.LOCK_UN)
        assert writer.finish().result == "handled via csv://log.csv"
        holder.seek(0)
        assert holder.read() == b"k\n1\n"  # the file the holder had keeps exactly what it had
    assert read_rows(path) == rows


@pytest.fixture(params=["test-folder", "dev-shm"])
def folder(request, tmp_path):
    """The test's own folder, and one on the tmpfs /dev/shm where that is writable."""
    if request.param == "test-folder":
        yield tmp_path
        return
    shm = pathlib.Path("/dev/shm")
    if not os.access(shm, os.W_OK):
        pytest.skip("/dev/shm is not writable here")
    with tempfile.TemporaryDirectory(dir=shm) as made:
        yield pathlib.Path(made)


# A program that appends whole lines without the lock, one write(2) each, as a logger does.
APPEND_WHOLE_LINES = """\
import os
import time

fd = os.open({path!r}, os.O_WRONLY | os.O_APPEND)
open("appending", "w").close()
end = time.monotonic() + {seconds}
count = 0
while time.monotonic() < end:
    os.write(fd, b"other,%d,%s\\n" % (count, b"x" * 100))
    count += 1
emit(count)
"""


def test_no_empty_line_beside_a_program_appending_whole_lines(folder, spawn_python, tmp_path):
    """A size seen while another write is being copied must not count as an unterminated line."""
    path = folder / "mixed.csv"
    path.write_bytes(b"who,n,pad\n")
    appender = spawn_python(APPEND_WHOLE_LINES.format(path=str(path), seconds=2))
    wait_for(tmp_path / "appending", [appender])
    calls = 0
    while appender.poll() is None:
        line = {"who": "op", "n": calls, "pad": "y"}
        tavrel.run_op("csv_sink", {"handleUri": f"csv://{path}", "data": line})
        calls += 1
    appended = appender.finish().result

    rows = read_rows(path)
    assert rows.count([]) == 0, f"{rows.count([])} empty lines beside {calls} calls"
    assert rows[0] == ["who", "n", "pad"]
    assert [row for row in rows[1:] if row[:1] == ["op"]] == [["op", str(n), "y"] for n in range(calls)]
    others = [["other", str(n), "x" * 100] for n in range(appended)]
    assert [row for row in rows[1:] if row[:1] != ["op"]] == others
