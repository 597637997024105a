"""Several scripts on one engine: ids, one engine per endpoint, lifetime, authenticated tcp, private paths."""

from __future__ import annotations

import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

import kovix
from kovix.context import find_engine_binary
from kovix.proto import kobj_pb2
from kovix.socket import Socket

pytestmark = pytest.mark.engine

TEXTS = 20
POINTS = 4

# One script as a user writes it: launch (or find) the engine, a panel of texts, an appending chart.
SCRIPT = f"""
import json, sys
import kovix
from kovix.render.oldchart import OldChart

tag = int(sys.argv[1])
ctx = kovix.Context(idle_exit=30).launch()
panel = ctx.panel(f"panel-{{tag}}", 0.5, 0.5, 0.0, 0.0)
panel.update()
texts = []
for i in range({TEXTS}):
    text = ctx.text(f"{{tag}}:{{i}}")
    panel.add_kobj(text)
    text.update()
    texts.append(text.proto.id)
chart = OldChart(ctx.socket, [float(tag)])
chart.update()
for i in range(1, {POINTS}):
    chart.points([tag * 100.0 + i], append=True).update()
print(json.dumps({{"panel": panel.proto.id, "texts": texts, "chart": chart.proto.id,
                  "engine": ctx._engine.pid if ctx._engine else None}}))
ctx.close()
"""


@pytest.fixture
def binary() -> str:
    found = find_engine_binary()
    if found is None:
        pytest.skip("kovix-engine is not installed")
    return found


def dump(binary: str, endpoint: str) -> dict[int, dict]:
    out = subprocess.run(
        [binary, "dump", "--endpoint", endpoint], capture_output=True, text=True, timeout=10, check=True
    ).stdout
    return {int(k["id"]): k for k in json.loads(out).get("kobj_pack", [])}


def wait_gone(pid: int) -> None:
    """Wait until a process that is not our child has ended (a zombie counts as ended)."""
    for _ in range(200):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return
        except FileNotFoundError:
            return
        threading.Event().wait(0.05)
    pytest.fail(f"engine {pid} is still running")


@pytest.mark.parametrize("scripts", [2, 8])
def test_scripts_launched_together_share_one_engine_and_keep_their_objects(binary, tmp_path, scripts):
    endpoint = f"ipc://{tmp_path}/engine.sock"
    env = {**os.environ, "KOVIX_ENGINE": endpoint}
    runs = [
        subprocess.Popen([sys.executable, "-c", SCRIPT, str(tag)], env=env, stdout=subprocess.PIPE, text=True)
        for tag in range(1, scripts + 1)
    ]
    reports = []
    try:
        for run in runs:
            out, _ = run.communicate(timeout=120)
            assert run.returncode == 0
            reports.append(json.loads(out))
    finally:
        for run in runs:
            run.kill()
            run.wait()

    (engine,) = [r["engine"] for r in reports if r["engine"] is not None]  # exactly one engine started
    scene = dump(binary, endpoint)
    assert len(scene) == scripts * (TEXTS + 2)  # nothing merged into another script's object
    for tag, report in enumerate(reports, start=1):
        assert scene[report["panel"]]["name"].startswith("Panel_")
        for i, id in enumerate(report["texts"]):
            assert scene[id]["text"]["str_text"] == f"{tag}:{i}"
            assert scene[id]["panel_id"] == str(report["panel"])
        assert scene[report["chart"]]["oldchart"]["points"] == [tag] + [
            tag * 100 + i for i in range(1, POINTS)
        ]
    subprocess.run([binary, "stop", "--endpoint", endpoint], timeout=10, check=True)
    wait_gone(engine)


def test_a_script_exit_does_not_end_another_scripts_work(binary, tmp_path, monkeypatch, request):
    endpoint = f"ipc://{tmp_path}/engine.sock"
    monkeypatch.setenv("KOVIX_ENGINE", endpoint)
    starter = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import kovix, sys; ctx = kovix.Context(idle_exit=0.3).launch(); "
            "print(ctx._engine.pid, flush=True); sys.stdin.readline()",
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    request.addfinalizer(starter.kill)
    assert select.select([starter.stdout], [], [], 60)[0], "the starting script printed nothing"
    engine = int(starter.stdout.readline())
    other = kovix.Context(idle_exit=0.3).launch()
    assert other._engine is None
    texts = [other.text(f"t{i}") for i in range(200)]
    for text in texts[:100]:
        text.update()
    starter.communicate("\n", timeout=30)  # the script that started the engine ends
    for text in texts[100:]:
        text.update()
    scene = dump(binary, endpoint)
    assert [scene[t.proto.id]["text"]["str_text"] for t in texts] == [f"t{i}" for i in range(200)]
    other.close()
    wait_gone(engine)


@pytest.mark.parametrize(
    "starter, joiner, ends_after",
    [
        ({"idle_exit": 0.3}, {"keep_engine": True}, None),
        ({"idle_exit": 0.3}, {"idle_exit": 3.0}, 3.0),
        ({"keep_engine": True}, {"idle_exit": 0.3}, None),
    ],
    ids=["keep", "longer", "shorter-changes-nothing"],
)
def test_a_script_that_finds_the_engine_running_gets_the_longest_lifetime_asked(
    binary, tmp_path, monkeypatch, starter, joiner, ends_after
):
    endpoint = f"ipc://{tmp_path}/engine.sock"
    monkeypatch.setenv("KOVIX_ENGINE", endpoint)
    first = kovix.Context(**starter).launch()
    engine = first._engine
    assert engine is not None
    try:
        second = kovix.Context(**joiner).launch()
        assert second._engine is None  # it found the first one's engine
        text = second.text("outlives its script")
        text.update()
        first.close()
        second.close()
        gone = time.monotonic()
        time.sleep(1.0)  # well past the shorter limit
        assert engine.poll() is None
        assert dump(binary, endpoint)[text.proto.id]["text"]["str_text"] == "outlives its script"
        if ends_after is not None:  # and then it ends by itself
            assert engine.wait(timeout=10) == 0
            assert time.monotonic() - gone >= ends_after
    finally:
        first._stop_engine()


def test_launch_waits_for_a_busy_engine_instead_of_starting_another(start_engine, monkeypatch):
    engine = start_engine()
    monkeypatch.setenv("KOVIX_ENGINE", engine.endpoint)
    engine.process.send_signal(signal.SIGSTOP)  # busy: answers nothing for a while
    launched: list[kovix.Context] = []
    try:
        worker = threading.Thread(target=lambda: launched.append(kovix.Context().launch()), daemon=True)
        worker.start()
        worker.join(2.5)  # longer than launch's ping: it has tried to start an engine of its own
        assert worker.is_alive()
    finally:
        engine.process.send_signal(signal.SIGCONT)
    worker.join(30)
    (ctx,) = launched
    assert ctx._engine is None
    ctx.text("reached").update()
    assert [k["text"]["str_text"] for k in engine.dump().values()] == ["reached"]
    ctx.close()


def test_a_second_engine_on_a_held_endpoint_refuses_to_start(start_engine):
    engine = start_engine()
    second = subprocess.run(
        [engine.binary, "--endpoint", engine.endpoint], capture_output=True, text=True, timeout=10
    )
    assert second.returncode == 3 and "another engine serves" in second.stderr
    assert engine.socket.ping()


def test_an_engine_launched_with_no_idle_time_serves_its_launcher_then_stops(binary, tmp_path):
    endpoint = f"ipc://{tmp_path}/engine.sock"
    for attempt in range(5):
        ctx = kovix.Context(endpoint, idle_exit=0).launch()
        engine = ctx._engine
        assert engine is not None  # the previous one has stopped: this launch started its own
        label = ctx.text(f"served {attempt}")
        label.update()
        assert dump(binary, endpoint)[label.proto.id]["text"]["str_text"] == f"served {attempt}"
        ctx.close()
        assert engine.wait(timeout=10) == 0  # and it stops as soon as its last client has gone


def test_an_interrupted_launch_leaves_the_engine_it_started_serving(binary, tmp_path, monkeypatch):
    endpoint = f"ipc://{tmp_path}/engine.sock"

    def interrupted(fd: int, timeout: float) -> bool:
        raise KeyboardInterrupt  # Ctrl-C while launch waits for the engine's word that it serves

    monkeypatch.setattr(kovix.context, "_wait_ready", interrupted)
    with pytest.raises(KeyboardInterrupt):
        kovix.Context(endpoint, idle_exit=1).launch()
    try:  # the engine writes its word into a pipe nobody reads any more, and goes on
        assert Socket(endpoint).ping(5.0)
    finally:
        subprocess.run([binary, "stop", "--endpoint", endpoint], capture_output=True, timeout=10)


@pytest.mark.parametrize("limit", ["0", "100", "1023"])
def test_a_message_limit_too_small_for_the_engines_own_requests_is_refused(binary, tmp_path, limit):
    endpoint = f"ipc://{tmp_path}/engine.sock"
    command = [binary, "--endpoint", endpoint, "--max-message-bytes", limit]
    done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and f"--max-message-bytes must be at least 1024, not {limit}" in done.stderr


@pytest.mark.parametrize(
    "option, value",
    [
        ("--max-message-bytes", "-1"),
        ("--max-message-bytes", "2048x"),
        ("--max-message-bytes", " 2048"),
        ("--max-message-bytes", "+2048"),
        ("--idle-exit", "5s"),
        ("--ready-fd", "3.5"),
    ],
)
def test_a_number_option_must_be_a_number_and_nothing_else(binary, tmp_path, option, value):
    command = [binary, "--endpoint", f"ipc://{tmp_path}/engine.sock", option, value]
    done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and "usage" in done.stderr.lower()


@pytest.fixture
def shared_dir() -> Iterator[Path]:
    """A directory every user may write in (sticky, as /tmp is)."""
    path = Path(tempfile.mkdtemp(prefix="kovix-shared-"))
    path.chmod(0o1777)
    yield path
    shutil.rmtree(path)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("held", [False, True], ids=["left-behind", "held-by-its-owner"])
def test_a_lock_file_of_another_user_is_named_at_once(binary, shared_dir, held):
    lock = shared_dir / "engine.sock.lock"
    holder = None
    if held:
        holder = subprocess.Popen(["flock", str(lock), "cat"], user=65534, stdin=subprocess.PIPE)
        for _ in range(100):
            if lock.exists():
                break
            time.sleep(0.05)
    else:
        lock.touch(mode=0o600)
        os.chown(lock, 65534, 65534)
    try:
        started = time.monotonic()
        with pytest.raises(ConnectionError, match=re.escape(f"{lock} belongs to another user")):
            kovix.Context(f"ipc://{shared_dir}/engine.sock", idle_exit=0.3).launch()
        assert time.monotonic() - started < 10
    finally:
        if holder is not None:
            holder.stdin.close()  # its cat ends with it
            holder.kill()
            holder.wait()


def test_ipc_socket_and_lock_are_private_under_an_open_umask(start_engine, tmp_path):
    old = os.umask(0)
    try:
        engine = start_engine()
    finally:
        os.umask(old)
    path = engine.endpoint.removeprefix("ipc://")
    for made in (path, path + ".lock"):
        assert os.stat(made).st_mode & 0o077 == 0, made  # nobody else may connect


@pytest.fixture
def open_runtime_dir(tmp_path, monkeypatch) -> Path:
    """The default runtime directory, made open to every user."""
    xdg = tmp_path / "xdg"
    (xdg / "kovix").mkdir(parents=True)
    os.chmod(xdg / "kovix", 0o777)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(xdg))
    return xdg


SPELLINGS = ["{xdg}/kovix/engine.sock", "{xdg}//kovix/engine.sock", "{xdg}/./kovix/engine.sock",
             "/{xdg}/kovix/../kovix/engine.sock"]  # fmt: skip


@pytest.mark.parametrize("path", SPELLINGS)
def test_an_open_runtime_dir_is_refused_however_it_is_spelled(binary, open_runtime_dir, path):
    endpoint = "ipc://" + path.format(xdg=open_runtime_dir)
    done = subprocess.run([binary, "--endpoint", endpoint], capture_output=True, text=True, timeout=10)
    assert done.returncode == 1 and "open to other users" in done.stderr
    with pytest.raises(ConnectionError, match="mode 0700"):
        Socket(endpoint).ping()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def keys(binary, tmp_path, monkeypatch) -> Path:
    path = tmp_path / "keys" / "engine.keys"
    monkeypatch.setenv("KOVIX_ENGINE_KEYS", str(path))
    return path


def make_keys(binary: str) -> str:
    return subprocess.run([binary, "keys"], capture_output=True, text=True, timeout=10, check=True).stdout


def test_tcp_without_keys_is_refused_on_both_sides(binary, keys):
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    done = subprocess.run([binary, "--endpoint", endpoint], capture_output=True, text=True, timeout=10)
    assert done.returncode == 1 and "no CURVE keys" in done.stderr and "kovix-engine keys" in done.stderr
    with pytest.raises(ConnectionError, match="No CURVE keys"):
        Socket(endpoint).ping()


def test_tcp_with_keys_serves_the_key_holder_only(binary, keys, start_engine, tmp_path, monkeypatch):
    assert str(keys) in make_keys(binary)
    assert stat.S_IMODE(keys.stat().st_mode) == 0o600
    assert stat.S_IMODE(keys.parent.stat().st_mode) == 0o700
    first = keys.read_text()
    assert "keys already in" in make_keys(binary) and keys.read_text() == first  # never overwritten

    engine = start_engine(endpoint=f"tcp://127.0.0.1:{free_port()}", timeout=0.5)
    message = kobj_pb2.Kobj(id=1, type="Text", name="t")
    message.text.str_text = "over tcp"
    engine.socket.add_to_q(message, False)
    assert engine.dump()[1]["text"]["str_text"] == "over tcp"

    # a client with keys of its own is not let in
    monkeypatch.setenv("KOVIX_ENGINE_KEYS", str(tmp_path / "other.keys"))
    make_keys(binary)
    stranger = Socket(engine.endpoint, timeout=0.5)
    with pytest.raises(ConnectionError, match="refused this client's key"):
        stranger.add_to_q(message, False)
    os.chmod(tmp_path / "other.keys", 0o644)
    with pytest.raises(ConnectionError, match="mode 0600"):
        Socket(engine.endpoint).ping()


def key_lines(path: Path) -> dict[str, str]:
    return dict(line.split(" = ") for line in path.read_text().splitlines() if " = " in line)


@pytest.mark.parametrize("foreign", ["all-keys", "client-pair"])
def test_a_client_whose_keys_the_engine_refuses_is_told_at_once(
    binary, keys, start_engine, tmp_path, monkeypatch, foreign
):
    make_keys(binary)
    engine = start_engine(endpoint=f"tcp://127.0.0.1:{free_port()}")
    other = tmp_path / "other.keys"
    monkeypatch.setenv("KOVIX_ENGINE_KEYS", str(other))
    make_keys(binary)
    if foreign == "client-pair":  # the engine's public key, a client key pair it does not know
        lines = {**key_lines(other), "server-public": key_lines(keys)["server-public"]}
        other.write_text("".join(f"{name} = {value}\n" for name, value in lines.items()))
    monkeypatch.setenv("KOVIX_ENGINE", engine.endpoint)
    started = time.monotonic()
    with pytest.raises(ConnectionError, match=f"refused this client's key.*{re.escape(str(other))}"):
        kovix.Context().launch()
    assert time.monotonic() - started < 10
    assert "refused a client" in engine.log.read_text()


def test_a_client_whose_keys_the_engine_refuses_never_hangs(
    binary, keys, start_engine, tmp_path, monkeypatch
):
    make_keys(binary)
    engine = start_engine(endpoint=f"tcp://127.0.0.1:{free_port()}")
    other = tmp_path / "other.keys"
    monkeypatch.setenv("KOVIX_ENGINE_KEYS", str(other))
    make_keys(binary)  # a client key pair the engine does not know, with the engine's own public key
    lines = {**key_lines(other), "server-public": key_lines(keys)["server-public"]}
    other.write_text("".join(f"{name} = {value}\n" for name, value in lines.items()))
    for attempt in range(10):  # a fresh process each time: its first send raced the refusal and hung
        command = [sys.executable, "-c", REFUSED_UPDATE, engine.endpoint]
        done = subprocess.run(command, capture_output=True, text=True, timeout=20)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "refused this client's key" in done.stdout, f"attempt {attempt}: {done.stdout}"


REFUSED_UPDATE = """
import sys, threading
from kovix.render.text import Text
from kovix.socket import Socket

def update():
    try:
        Text(Socket(sys.argv[1]), "t").update()
    except ConnectionError as error:
        print(error)

sender = threading.Thread(target=update, daemon=True)
sender.start()
sender.join(10)
print("hangs" if sender.is_alive() else "")
"""


@pytest.mark.parametrize("value", ["tooshort", "~" * 40, "#" * 40], ids=["short", "not-z85", "past-2**32"])
def test_a_malformed_key_is_named_by_both_sides(binary, keys, value):
    make_keys(binary)
    keys.write_text(re.sub("client-public = .*", f"client-public = {value}", keys.read_text()))
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    expected = f"{keys} holds a malformed client-public"
    with pytest.raises(ConnectionError, match=re.escape(expected)):
        Socket(endpoint).ping()
    done = subprocess.run([binary, "--endpoint", endpoint], capture_output=True, text=True, timeout=10)
    assert done.returncode == 1 and expected in done.stderr
