"""Running the server as an operator does: version, graceful stop, health
probes, the request log, the Prometheus listener, systemd's notifications,
the install layout with its unit, and the local quick start."""

import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import APP_DIR, ROOT, Server, binary, free_port
from httpclient import request
from test_faults import PrivateMariaDB, until
from test_startup import database_config, fatal_message, run, write_config


def wait_exit(proc, timeout=30):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("the process did not end")


def refuses_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


# --- version and settings ----------------------------------------------------

def is_commit_of_this_checkout(commit):
    """The build names the commit it was configured from: HEAD or one before it."""
    if subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True).returncode != 0:
        return commit == "unknown"
    return re.fullmatch(r"[0-9a-f]{12}", commit) is not None and subprocess.run(
        ["git", "merge-base", "--is-ancestor", commit, "HEAD"], cwd=ROOT, capture_output=True).returncode == 0


@pytest.mark.parametrize("args", [["-version"], ["--version"], ["-config", "missing.env", "-version"]])
def test_version_names_program_version_and_commit(args):
    result = run(*args)
    assert result.returncode == 0, result.stderr
    version = re.search(r"project\(velnorik VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    named = re.fullmatch(rf"velnorik {re.escape(version)} \(commit (\S+)\)\n", result.stdout)
    assert named, result.stdout
    assert is_commit_of_this_checkout(named.group(1))
    assert result.stderr == ""


@pytest.mark.parametrize("settings, message", [
    ({"SHUTDOWN_TIMEOUT": "ten"}, 'read {config}: SHUTDOWN_TIMEOUT must be whole seconds from 0 to 3600, not "ten"'),
    ({"SHUTDOWN_TIMEOUT": "-1"}, 'read {config}: SHUTDOWN_TIMEOUT must be whole seconds from 0 to 3600, not "-1"'),
    ({"SHUTDOWN_TIMEOUT": "3601"},
     'read {config}: SHUTDOWN_TIMEOUT must be whole seconds from 0 to 3600, not "3601"'),
    ({"ACCESS_LOG": "/nonexistent-dir/access.log"},
     "ACCESS_LOG: open /nonexistent-dir/access.log: No such file or directory"),
    ({"METRICS_ADDR": "127.0.0.1"}, "METRICS_ADDR: listen 127.0.0.1: missing port"),
    ({"METRICS_ADDR": "localhost:9464"}, "METRICS_ADDR: listen localhost:9464: invalid IPv4 address"),
])
def test_bad_operations_setting_is_one_fatal_line(tmp_path, db, settings, message):
    config = database_config(tmp_path, DB_NAME=db.name, **settings)
    assert fatal_message(run("-config", config)) == message.format(config=config)


# --- graceful stop -----------------------------------------------------------

SLOW_UPLOADS = 50


PREVIEW_BODY = b"title=" + b"x" * 994


def start_upload(server):
    """A request truly in flight: the editor's live preview reads its whole
    body, then renders, and the server has said with its interim answer that
    it is reading the body before the first bytes of it are sent."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    s.sendall(b"POST /admin/article/preview HTTP/1.1\r\nHost: t\r\nAuthorization: Basic %s\r\n"
              b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
              b"Expect: 100-continue\r\n\r\n" % (base64.b64encode(b"admin:s3cret"), len(PREVIEW_BODY)))
    assert s.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
    s.sendall(PREVIEW_BODY[:10])
    return s


def test_sigterm_lets_requests_in_flight_finish_and_accepts_nothing_new(server_factory):
    server = server_factory()
    clients = [start_upload(server) for _ in range(SLOW_UPLOADS)]
    assert request(server, "GET", "/healthz").status == 200
    idle = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
    assert idle.recv(65536).startswith(b"HTTP/1.1 200")

    server.proc.send_signal(signal.SIGTERM)
    assert until(lambda: refuses_connections(server.port), timeout=10), "still accepting after SIGTERM"
    assert idle.recv(65536) == b"", "an idle kept-alive connection stays open"
    assert server.proc.poll() is None, "the server ended with uploads in flight"

    for s in clients:
        s.sendall(PREVIEW_BODY[10:])
    for s in clients:
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        head, _, page = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 "), answer[:100]
        assert b"\r\nConnection: close" in head
        assert b"\r\nContent-Length: %d" % len(page) in head
        s.close()
    idle.close()
    assert wait_exit(server.proc) == 0
    assert server.log().endswith(" stopped: every request in flight was answered\n"), server.log()


def test_second_signal_stops_at_once(server_factory):
    server = server_factory(SHUTDOWN_TIMEOUT="600")
    upload = start_upload(server)
    server.proc.send_signal(signal.SIGINT)
    assert until(lambda: refuses_connections(server.port), timeout=10)
    server.proc.send_signal(signal.SIGINT)
    assert wait_exit(server.proc) == 1
    assert server.log().endswith(" stopped: 1 connections cut off before their answer\n"), server.log()
    upload.close()


def test_grace_period_bounds_the_wait(server_factory):
    server = server_factory(SHUTDOWN_TIMEOUT="0")
    upload = start_upload(server)
    server.proc.send_signal(signal.SIGTERM)
    assert wait_exit(server.proc) == 1
    assert " connections cut off before their answer\n" in server.log()
    upload.close()


# --- health ------------------------------------------------------------------

@pytest.fixture(scope="module")
def private_db(tmp_path_factory):
    database = PrivateMariaDB(tmp_path_factory.mktemp("ops-db") / "data")
    yield database
    database.stop()


class PrivateDbHandle:
    def __init__(self, mariadb):
        self.settings = mariadb.settings
        self.name = mariadb.name


def test_health_follows_the_database(private_db, tmp_path):
    if not private_db.alive():
        private_db.start()
    server = Server(tmp_path, PrivateDbHandle(private_db))
    try:
        probes = lambda: (request(server, "GET", "/healthz").status, request(server, "GET", "/readyz").status)
        assert probes() == (200, 200)
        assert request(server, "GET", "/readyz").text == "ready"
        assert request(server, "HEAD", "/healthz").status == 200

        private_db.freeze()
        try:
            assert probes() == (200, 503)
            # Hung pings are bounded: polling on goes on answering at once.
            for _ in range(5):
                answer = request(server, "GET", "/readyz")
                assert (answer.status, answer.text) == (503, "database not answering")
            assert request(server, "GET", "/healthz").text == "ok"
        finally:
            private_db.thaw()
        assert until(lambda: request(server, "GET", "/readyz").status == 200, timeout=10)

        private_db.kill()
        answer = request(server, "GET", "/readyz")
        assert (answer.status, answer.text) == (503, "database unavailable")
        assert request(server, "GET", "/healthz").status == 200
        private_db.start()
        assert until(lambda: request(server, "GET", "/readyz").status == 200, timeout=10)
        # The cache watcher says once that its reads failed; the probes themselves log nothing.
        probe_lines = [line for line in server.log().splitlines() if "cache sync:" not in line]
        assert not [line for line in probe_lines if "error" in line.lower() or "Traceback" in line]
    finally:
        server.stop()


def test_readyz_is_503_once_stopping(server_factory):
    server = server_factory()
    assert request(server, "GET", "/readyz").status == 200
    probe = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    probe.sendall(b"GET /readyz HTTP/1.1\r\nHost: t\r\n")
    assert request(server, "GET", "/healthz").status == 200  # the probe's connection is being served
    server.proc.send_signal(signal.SIGTERM)
    assert until(lambda: refuses_connections(server.port), timeout=10)
    probe.sendall(b"\r\n")
    answer = b""
    while chunk := probe.recv(65536):
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 503 ") and answer.endswith(b"\r\n\r\nstopping"), answer
    probe.close()
    assert wait_exit(server.proc) == 0


# --- request log -------------------------------------------------------------

COMBINED = re.compile(
    r'(?P<client>\S+) - (?P<user>\S+) \[(?P<time>\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    r'"(?P<request>[^"]*)" (?P<status>\d{3}) (?P<bytes>\d+) "(?P<referer>[^"]*)" "(?P<agent>[^"]*)" '
    r'(?P<ms>\d+\.\d{3})\n')


def log_lines(path, count):
    assert until(lambda: path.exists() and path.read_text().count("\n") >= count, timeout=10), \
        path.read_text() if path.exists() else "no log file"
    return [COMBINED.fullmatch(line + "\n") for line in path.read_text().splitlines()]


def test_request_log_lines_field_by_field_and_reopened_on_sighup(server_factory, tmp_path):
    log = tmp_path / "access.log"
    server = server_factory(ACCESS_LOG=str(log))
    request(server, "GET", "/healthz?probe=1", headers={"User-Agent": 'agent "quoted" \\ é',
                                                       "Referer": "http://example.test/from"})
    request(server, "HEAD", "/healthz")
    request(server, "GET", "/no-such-page")
    request(server, "GET", "/admin/", auth=("admin", "s3cret"))
    lines = log_lines(log, 4)
    assert all(lines), log.read_text()
    first, head, missing, admin = (line.groupdict() for line in lines)
    assert first["client"] == "127.0.0.1" and first["user"] == "-"
    assert first["request"] == "GET /healthz?probe=1 HTTP/1.1"
    assert (first["status"], first["bytes"]) == ("200", "2")
    assert first["referer"] == "http://example.test/from"
    assert first["agent"] == r"agent \x22quoted\x22 \x5C \xE9"
    assert time.strptime(first["time"], "%d/%b/%Y:%H:%M:%S %z")
    assert (head["request"], head["status"], head["bytes"]) == ("HEAD /healthz HTTP/1.1", "200", "0")
    assert (missing["status"], missing["referer"]) == ("404", "-")
    assert (admin["user"], admin["status"]) == ("admin", "200")

    rotated = tmp_path / "access.log.1"
    log.rename(rotated)
    request(server, "GET", "/healthz?before-hup")
    assert until(lambda: "before-hup" in rotated.read_text(), timeout=10)
    server.proc.send_signal(signal.SIGHUP)
    # The reopen creates the file at once; a line after it lands there.
    assert until(log.exists, timeout=10), "SIGHUP did not reopen the log"
    request(server, "GET", "/healthz?after-hup")
    assert until(lambda: "after-hup" in log.read_text(), timeout=10)
    assert "after-hup" not in rotated.read_text()
    assert server.proc.poll() is None


def test_request_log_off_by_default_writes_nothing(server_factory):
    server = server_factory()
    request(server, "GET", "/healthz")
    server.stop()
    assert server.proc.stdout.read() == b""


# --- Prometheus --------------------------------------------------------------

def scrape(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    assert b"Content-Type: text/plain; version=0.0.4; charset=utf-8" in head
    families = {family.name: family for family in text_string_to_metric_families(body.decode())}
    return families


def value(families, family, sample=None, **labels):
    for s in families[family].samples:
        if (sample is None or s.name == sample) and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    raise KeyError((family, sample, labels))


def test_prometheus_exposition_parses_and_counters_move(server_factory, db):
    metrics_port = free_port()
    server = server_factory(METRICS_ADDR=f"127.0.0.1:{metrics_port}")
    before = scrape(metrics_port)
    expected = {"velnorik_http_requests": "counter", "velnorik_http_request_duration_seconds": "histogram",
                "velnorik_http_open_connections": "gauge", "velnorik_page_cache_hits": "counter",
                "velnorik_page_cache_misses": "counter", "velnorik_page_cache_entries": "gauge",
                "velnorik_page_cache_bytes": "gauge", "velnorik_mails_sent": "counter",
                "velnorik_mails_failed": "counter", "velnorik_mails_held_back": "counter",
                "velnorik_page_cache_flushes": "counter", "velnorik_db_connections_in_use": "gauge",
                "velnorik_db_connections_idle": "gauge", "velnorik_db_calls_waiting": "gauge",
                "velnorik_db_statement_errors": "counter", "process_cpu_seconds": "counter",
                "process_resident_memory_bytes": "gauge", "process_open_fds": "gauge"}
    assert {name: before[name].type for name in expected} == expected

    for _ in range(3):
        assert request(server, "GET", "/").status == 200
    assert request(server, "GET", "/no-such-page").status == 404
    after = scrape(metrics_port)

    def moved(family, sample=None, **labels):
        return value(after, family, sample, **labels) - value(before, family, sample, **labels)

    assert moved("velnorik_http_requests", route="/", status="2xx") == 3
    assert moved("velnorik_http_requests", route="unmatched", status="4xx") == 1
    assert moved("velnorik_http_request_duration_seconds", "velnorik_http_request_duration_seconds_count") == 4
    assert moved("velnorik_http_request_duration_seconds", "velnorik_http_request_duration_seconds_bucket",
                 le="+Inf") == 4
    assert moved("velnorik_page_cache_misses") == 1
    assert moved("velnorik_page_cache_hits") == 2
    assert value(after, "velnorik_page_cache_entries") == 1
    assert value(after, "velnorik_page_cache_bytes") > value(before, "velnorik_page_cache_bytes")
    assert value(after, "process_resident_memory_bytes") > 0
    assert value(after, "velnorik_db_connections_idle") >= 1

    # The listener is apart from the blog: /metrics is not a page of the site.
    assert request(server, "GET", "/metrics").status == 404


# --- systemd -----------------------------------------------------------------

def test_notify_protocol_ready_watchdog_stopping(tmp_path, db):
    path = tmp_path / "notify.sock"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(str(path))
    listener.settimeout(10)
    config = database_config(tmp_path, DB_NAME=db.name)
    port = int(re.search(r"APP_PORT=(\d+)", Path(config).read_text()).group(1))
    env = dict(os.environ, NOTIFY_SOCKET=str(path), WATCHDOG_USEC="200000")
    proc = subprocess.Popen([binary(), "-config", config], cwd=APP_DIR, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert listener.recv(4096) == b"READY=1"
        # Ready means listening.
        assert not refuses_connections(port)
        assert listener.recv(4096) == b"WATCHDOG=1"
        proc.send_signal(signal.SIGTERM)
        messages = []
        while b"STOPPING=1" not in messages:
            messages.append(listener.recv(4096))
        assert set(messages) <= {b"WATCHDOG=1", b"STOPPING=1"}
        assert wait_exit(proc) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        listener.close()


def test_install_lays_out_what_the_server_reads_and_the_unit_verifies(tmp_path):
    build = Path(binary()).parents[2]
    root = tmp_path / "root"
    subprocess.run(["cmake", "--install", str(build), "--prefix", "/opt/velnorik"],
                   env=dict(os.environ, DESTDIR=str(root)), check=True, capture_output=True, timeout=120)
    prefix = root / "opt" / "velnorik"
    for relative in ["bin/velnorik", "internal/templates/_layout.html", "web/favicon.svg", "db/schema.sql",
                     "db/demo.sql", "config/.env.example", "deploy/velnorik.service"]:
        assert (prefix / relative).is_file(), relative
    assert (prefix / "cmd" / "app").is_dir()
    result = subprocess.run([str(prefix / "bin" / "velnorik"), "-version"], cwd=prefix / "cmd" / "app",
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0 and result.stdout.startswith("velnorik ")

    unit = (prefix / "deploy" / "velnorik.service").read_text()
    for line in ["Type=notify", "WatchdogSec=30", "User=velnorik", "WorkingDirectory=/opt/velnorik/cmd/app",
                 "ProtectSystem=strict", "ProtectHome=yes", "NoNewPrivileges=yes", "PrivateTmp=yes"]:
        assert line + "\n" in unit
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # Verified where it was installed: its paths must name real files.
    relocated = tmp_path / "velnorik.service"
    relocated.write_text(unit.replace("/opt/velnorik", str(prefix)))
    verified = subprocess.run(["systemd-analyze", "verify", str(relocated)], capture_output=True, text=True,
                              timeout=60)
    assert verified.returncode == 0 and verified.stderr == "", verified.stderr


# --- the local quick start ---------------------------------------------------

RUN_SH = ROOT / "scripts" / "run.sh"


class QuickStart:
    """scripts/run.sh on a configuration and var directory of the test's own."""

    def __init__(self, tmp_path, config, name):
        self.out = tmp_path / f"{name}.out"
        self.err = tmp_path / f"{name}.err"
        self.var = tmp_path / "var"
        env = dict(os.environ, VELNORIK_CONFIG=str(config), VELNORIK_VAR=str(self.var))
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            # A session of its own stands in for the terminal's process group.
            # In a terminal Ctrl-C always reaches the script; a test run started
            # in the background by a shell without job control ignores SIGINT,
            # and a script cannot trap a signal that it was started ignoring.
            self.proc = subprocess.Popen(["env", "--default-signal=INT", str(RUN_SH)], env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)

    def text(self):
        return self.out.read_text(errors="replace") + self.err.read_text(errors="replace")

    def stop_left_server(self):
        """Stops the server of a script that was killed, by the pid in its run.info."""
        try:
            found = re.search(r", pid (\d+),", (self.var / "run.info").read_text())
            pid = int(found.group(1)) if found else None
            if pid and b"velnorik" in Path(f"/proc/{pid}/cmdline").read_bytes():
                os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


def mariadb_pid(var):
    try:
        pid = int((var / "mariadb" / "mariadb.pid").read_text())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def test_quick_start_once_per_var_directory_and_stops_cleanly(tmp_path):
    app_port, db_port = free_port(), free_port()
    config = Path(write_config(tmp_path, APP_PORT=app_port, DB_HOST="127.0.0.1", DB_PORT=db_port,
                               DB_NAME="velnorik", DB_USER="velnorik", DB_PASSWORD="pw" + os.urandom(6).hex(),
                               ADMIN_USER="admin", ADMIN_PASSWORD="s3cret"))

    class Target:
        port = app_port

    first = QuickStart(tmp_path, config, "first")
    try:
        assert until(lambda: not refuses_connections(app_port) or first.proc.poll() is not None, timeout=120)
        assert first.proc.poll() is None, first.text()
        database = mariadb_pid(tmp_path / "var")
        assert database

        second = QuickStart(tmp_path, config, "second")
        assert wait_exit(second.proc) == 1
        assert "The blog is already running: " in second.text()
        assert f"http://localhost:{app_port}/, pid " in second.text()
        assert mariadb_pid(tmp_path / "var") == database

        # An uncached page needs the first blog's database, still running.
        page = request(Target, "GET", "/")
        assert page.status == 200 and "<html" in page.text.lower()
        assert until(lambda: '"GET / HTTP/1.1" 200 ' in first.out.read_text(errors="replace"), timeout=10)

        # Ctrl-C reaches the whole foreground group.
        os.killpg(first.proc.pid, signal.SIGINT)
        assert wait_exit(first.proc, timeout=60) == 0, first.text()
        assert until(lambda: mariadb_pid(tmp_path / "var") is None, timeout=10)

        again = QuickStart(tmp_path, config, "again")
        assert until(lambda: not refuses_connections(app_port) or again.proc.poll() is not None, timeout=120)
        first = again
        os.kill(again.proc.pid, signal.SIGTERM)
        assert wait_exit(again.proc, timeout=60) == 0, again.text()
        assert until(lambda: mariadb_pid(tmp_path / "var") is None, timeout=10)
        assert "stopped: every request in flight was answered" in again.text()
    finally:
        if first.proc.poll() is None:
            os.killpg(first.proc.pid, signal.SIGTERM)
            wait_exit(first.proc, timeout=60)
        first.stop_left_server()
        if (pid := mariadb_pid(tmp_path / "var")) is not None:
            subprocess.run([str(ROOT / "scripts" / "mariadb.sh"), "stop", str(tmp_path / "var" / "mariadb")],
                           capture_output=True, timeout=120)
