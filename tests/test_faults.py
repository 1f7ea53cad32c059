"""Database faults under the real binary: a private MariaDB of these tests is
killed, restarted, frozen and thawed while the server serves. The server must
answer every request soundly through the outage, recover without a restart,
and never confirm a write that the database does not hold afterwards."""

import os
import random
import secrets
import signal
import subprocess
import threading
import time
from pathlib import Path

import pymysql
import pytest

from conftest import ROOT, Server, free_port
from httpclient import basic, raw, request
from test_public import add_article

AUTH = ("admin", "s3cret")
MARIADB_SH = ROOT / "scripts" / "mariadb.sh"


class PrivateMariaDB:
    """A MariaDB server of its own, so that killing it touches no other test."""

    def __init__(self, datadir):
        self.datadir = Path(datadir)
        self.port = free_port()
        self.name = "velnorik_faults"
        self.settings = {"host": "127.0.0.1", "port": self.port, "user": "velnorik",
                         "password": secrets.token_hex(8)}
        self.start()

    def start(self):
        subprocess.run([str(MARIADB_SH), "start", str(self.datadir), str(self.port), self.name,
                        self.settings["user"], self.settings["password"]],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        # A killed server leaves its pid file behind; wait until it names the new one.
        assert until(lambda: self.running_pid() is not None, timeout=10), "the pid file names no running server"
        self.pid = self.running_pid()

    def running_pid(self):
        """The pid in the pid file when it names a live server of this data directory."""
        try:
            pid = int((self.datadir / "mariadb.pid").read_text().strip())
            arguments = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except (OSError, ValueError):
            return None
        return pid if f"--datadir={self.datadir.resolve()}".encode() in arguments else None

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)
        wait_gone(self.pid)

    def freeze(self):
        os.kill(self.pid, signal.SIGSTOP)
        # Each thread stops on its own; a query sent before the last one has
        # stopped could still be answered.
        assert until(self.all_threads_stopped, timeout=10), "MariaDB did not stop"

    def all_threads_stopped(self):
        try:
            states = [(task / "stat").read_text().rsplit(")", 1)[1].split()[0]
                      for task in Path(f"/proc/{self.pid}/task").iterdir()]
        except OSError:
            return False
        return bool(states) and all(state in ("T", "t") for state in states)

    def thaw(self):
        os.kill(self.pid, signal.SIGCONT)

    def alive(self):
        try:
            os.kill(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def connect(self):
        return pymysql.connect(**self.settings, database=self.name, charset="utf8mb4", autocommit=True)

    def query(self, sql, *params):
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(sql, params)
                return cur.fetchall()
        finally:
            conn.close()

    def execute(self, sql, *params):
        conn = self.connect()
        try:
            with conn.cursor() as cur:
                cur.execute(sql, params)
                return cur.lastrowid
        finally:
            conn.close()

    def stop(self):
        if self.alive():
            self.thaw()
        subprocess.run([str(MARIADB_SH), "stop", str(self.datadir)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)


def wait_gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        # A killed child of a detached shell is reaped by init; a zombie still answers kill 0.
        try:
            if Path(f"/proc/{pid}/status").read_text().find("State:\tZ") >= 0:
                return
        except FileNotFoundError:
            return
        time.sleep(0.05)
    raise AssertionError(f"MariaDB {pid} did not end")


@pytest.fixture(scope="module")
def mariadb(tmp_path_factory):
    database = PrivateMariaDB(tmp_path_factory.mktemp("faults-db") / "data")
    yield database
    database.stop()


@pytest.fixture
def server(mariadb, tmp_path):
    if not mariadb.alive():
        mariadb.start()
    for table in ("article_tag", "article", "tag"):
        mariadb.execute(f"DELETE FROM {table}")
    add_article(mariadb, "cached", title="Закэшированная")
    srv = Server(tmp_path, mariadb)
    yield srv
    srv.stop()


def get(server, path, timeout=10, auth=None):
    """The status of a GET, or None when the connection ended without an answer."""
    headers = b"Authorization: " + basic(*auth).encode() + b"\r\n" if auth else b""
    answer = raw(server, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + headers
                 + b"Connection: close\r\n\r\n", timeout=timeout)
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else None


class Load:
    """A light stream of requests that need the database, counted by answer."""

    def __init__(self, server):
        self.server = server
        self.answers = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            status = get(self.server, "/admin/tag", timeout=15, auth=AUTH)
            self.answers[status] = self.answers.get(status, 0) + 1
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=30)
        return self.answers


def until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def test_a_killed_database_gives_error_pages_and_then_the_server_recovers_by_itself(mariadb, server):
    assert get(server, "/admin/tag", auth=AUTH) == 200
    load = Load(server)
    time.sleep(1)
    mariadb.kill()
    # During the outage every request is answered, with the error page.
    outage = [get(server, "/admin/tag", auth=AUTH) for _ in range(20)]
    assert set(outage) == {500}, outage
    mariadb.start()
    assert until(lambda: get(server, "/admin/tag", auth=AUTH) == 200, timeout=30)
    time.sleep(1)
    answers = load.stop()
    assert set(answers) <= {200, 500}, answers  # never a hang or a dropped connection
    assert answers.get(200, 0) > 0 and answers.get(500, 0) > 0
    assert server.proc.poll() is None
    assert get(server, "/article/cached") == 200


def test_a_frozen_database_holds_only_the_requests_that_need_it(mariadb, server):
    assert get(server, "/article/cached") == 200  # now in the page cache
    mariadb.freeze()
    try:
        waiting = {}
        uncached = threading.Thread(target=lambda: waiting.update(status=get(server, "/admin/tag", timeout=60,
                                                                             auth=AUTH)), daemon=True)
        uncached.start()
        time.sleep(0.5)
        started = time.monotonic()
        cached = [get(server, "/article/cached", timeout=5) for _ in range(50)]
        took = time.monotonic() - started
        assert cached == [200] * 50
        assert uncached.is_alive(), f"the uncached request should still wait for the frozen database: {waiting}"
        assert took < 20
    finally:
        mariadb.thaw()
    uncached.join(timeout=60)
    assert not uncached.is_alive()
    assert waiting["status"] in (200, 500)
    assert until(lambda: get(server, "/admin/tag", auth=AUTH) == 200, timeout=30)


def test_a_frozen_database_fails_the_statement_after_the_timeout_and_the_pool_recovers(mariadb, tmp_path):
    srv = Server(tmp_path, mariadb, DB_TIMEOUT="1")
    try:
        assert get(srv, "/admin/tag", auth=AUTH) == 200  # one idle connection in the pool
        mariadb.freeze()
        try:
            # A pooled connection and then a new one each give up while the
            # server is still frozen (the error's text is checked beside the pool).
            answers = [get(srv, "/admin/tag", timeout=30, auth=AUTH) for _ in range(2)]
            assert answers == [500, 500], answers
        finally:
            mariadb.thaw()
        assert until(lambda: get(srv, "/admin/tag", auth=AUTH) == 200, timeout=30)
        assert srv.proc.poll() is None
    finally:
        srv.stop()


def add_tag(server, n):
    answer = request(server, "POST", "/admin/tag/add", auth=AUTH, form={"tag": f"Тег {n}", "url": f"t-{n}"})
    return answer.status


def test_no_write_answered_with_a_redirect_is_lost_when_the_database_dies(mariadb, server):
    rng = random.Random(7)
    confirmed = []
    others = {}
    stop = threading.Event()

    def writer():
        n = 0
        while not stop.is_set():
            n += 1
            try:
                status = add_tag(server, n)
            except OSError:
                status = None
            if status == 302:
                confirmed.append(n)
            else:
                others[status] = others.get(status, 0) + 1

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    deadline = time.monotonic() + 40
    kills = 0
    while time.monotonic() < deadline:
        time.sleep(rng.uniform(0.2, 2.0))
        mariadb.kill()
        kills += 1
        time.sleep(rng.uniform(0.0, 0.5))
        mariadb.start()
    time.sleep(1)
    stop.set()
    thread.join(timeout=60)
    assert server.proc.poll() is None

    stored = {url for (url,) in mariadb.query("SELECT url FROM tag")}
    missing = [n for n in confirmed if f"t-{n}" not in stored]
    assert missing == [], f"{len(missing)} of {len(confirmed)} confirmed writes lost after {kills} kills"
    assert len(confirmed) > 0 and kills >= 5
    assert set(others) <= {500}, others
    print(f"\nfaults: {kills} kills, {len(confirmed)} writes confirmed and all stored, refusals {others}")
