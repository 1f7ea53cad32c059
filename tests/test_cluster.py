"""Two instances of the real binary on a real three-node Galera cluster
(scripts/galera.sh): instance A prefers node 1, instance B node 2. A save
through one instance reaches the other's cached pages within the cache
generation's interval; a node cut off from the cluster or killed outright
costs no confirmed save, and a killed node catches up when it comes back.

The cluster takes a while to start, so scripts/test.sh sets
VELNORIK_TEST_CLUSTER=1 only in the release pass."""

import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pymysql
import pytest

from conftest import ROOT, Server
from httpclient import request
from test_admin import ARTICLE, admin
from test_faults import wait_gone

pytestmark = pytest.mark.skipif(os.environ.get("VELNORIK_TEST_CLUSTER") != "1",
                                reason="the Galera cluster tests run in the release pass of make test")

GALERA_SH = ROOT / "scripts" / "galera.sh"
INTERVAL_MS = 300
# Liveness bounds, far above what a change takes: a page is fresh after one
# interval and a read; a node leaves the cluster within the default 5 s
# suspicion time plus the view change.
FRESH_WITHIN = 15
NODE_WITHIN = 60


def until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def free_base_port():
    """A base port whose 40 successors are all free (galera.sh uses 4 blocks of 10),
    below the ephemeral range so that no port picked by the kernel takes one
    that a node binds only when it receives a state transfer."""
    for _ in range(100):
        base = 10000 + secrets.randbelow(22000)
        sockets = []
        try:
            for port in range(base, base + 40):
                s = socket.socket()
                sockets.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no free block of 40 ports")


class Cluster:
    """The three nodes, and their database as conftest.Server expects one."""

    def __init__(self):
        # The servers run as mysql when the tests run as root: a folder it can reach.
        self.dir = Path(tempfile.mkdtemp(prefix="velnorik-cluster-"))
        self.dir.chmod(0o755)
        self.base = free_base_port()
        self.name = "velnorik_cluster"
        self.settings = {"host": "127.0.0.1", "port": self.base, "user": "velnorik",
                         "password": secrets.token_hex(8)}
        self.script("start", str(self.dir), str(self.base), self.name, self.settings["user"],
                    self.settings["password"])

    def script(self, *args):
        done = subprocess.run([str(GALERA_SH), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=300, text=True)
        assert done.returncode == 0, done.stdout
        return done.stdout

    def port(self, node):
        return self.base + node - 1

    def hosts(self, *nodes):
        return ",".join(f"127.0.0.1:{self.port(n)}" for n in nodes)

    def connect(self, node):
        return pymysql.connect(**{**self.settings, "port": self.port(node)}, database=self.name,
                               charset="utf8mb4", autocommit=True)

    def query(self, node, sql, *params):
        conn = self.connect(node)
        try:
            with conn.cursor() as cur:
                # A node applies what others committed a moment later; a causal
                # read waits until it has applied everything committed before it.
                cur.execute("SET SESSION wsrep_sync_wait = 1")
                cur.execute(sql, params)
                return cur.fetchall()
        finally:
            conn.close()

    def execute(self, node, sql, *params):
        conn = self.connect(node)
        try:
            with conn.cursor() as cur:
                cur.execute(sql, params)
                return cur.lastrowid
        finally:
            conn.close()

    def admin(self, node, sql):
        socket_path = self.dir / f"node{node}" / "mariadb.sock"
        subprocess.run(["mariadb", "--no-defaults", f"--socket={socket_path}", "--user=root", "-e", sql],
                       check=True, timeout=30, capture_output=True)

    def state(self, node):
        try:
            rows = self.query(node, "SHOW GLOBAL STATUS WHERE Variable_name IN "
                                    "('wsrep_local_state_comment', 'wsrep_cluster_status', 'wsrep_cluster_size')")
        except pymysql.MySQLError:
            return {}
        return dict(rows)

    def synced(self, node, size=3):
        state = self.state(node)
        return state.get("wsrep_local_state_comment") == "Synced" and state.get("wsrep_cluster_size") == str(size)

    def pid(self, node):
        return int(self.script("pid", str(self.dir), str(node)).strip())

    def kill(self, node):
        pid = self.pid(node)
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid)

    def start_node(self, node):
        self.script("start-node", str(self.dir), str(node))

    def stop(self):
        subprocess.run([str(GALERA_SH), "stop", str(self.dir)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    nodes = Cluster()
    yield nodes
    nodes.stop()


@pytest.fixture(scope="module")
def instances(cluster, tmp_path_factory):
    started = []
    for preferred in ((1, 2, 3), (2, 3, 1)):
        started.append(Server(tmp_path_factory.mktemp("instance"), cluster, DB_HOST=cluster.hosts(*preferred),
                              CACHE_SYNC_INTERVAL_MS=str(INTERVAL_MS)))
    yield started
    for server in started:
        server.stop()


def page(server, path):
    return request(server, "GET", path)


def test_an_article_saved_through_a_reaches_b_cached_pages(cluster, instances):
    a, b = instances
    tag = cluster.execute(1, "INSERT INTO tag (tag, url) VALUES ('Кластер', 'kluster')")
    first = cluster.execute(1, "INSERT INTO article (url, publish_time, title, text, is_active) "
                               "VALUES ('first', '2021-01-01 10:00:00', 'Первая', '<p>1</p>', 1)")
    cluster.execute(1, "INSERT INTO article_tag (article_id, tag_id) VALUES (%s, %s)", first, tag)
    pages = ("/", "/tag/kluster", "/article/first")
    for path in pages:
        answer = page(b, path)
        assert answer.status == 200, path
        assert "/article/second" not in answer.text

    saved = admin(a, "POST", "/admin/article/add",
                  form={**ARTICLE, "url": "second", "publish_time": "2030-01-01", "tag": [str(tag)]})
    assert saved.status == 302, saved.text

    for path in pages:
        assert until(lambda: "/article/second" in page(b, path).text, FRESH_WITHIN), f"B still shows the old {path}"


def test_a_tag_deleted_through_b_disappears_from_a(cluster, instances):
    a, b = instances
    tag = cluster.execute(2, "INSERT INTO tag (tag, url) VALUES ('Уходящий', 'leaving')")
    article = cluster.execute(2, "INSERT INTO article (url, publish_time, title, text, is_active) "
                                 "VALUES ('tagged', '2021-02-01 10:00:00', 'С тегом', '<p>2</p>', 1)")
    cluster.execute(2, "INSERT INTO article_tag (article_id, tag_id) VALUES (%s, %s)", article, tag)
    assert until(lambda: page(a, "/tag/leaving").status == 200, FRESH_WITHIN)
    assert 'href="/tag/leaving"' in page(a, "/article/tagged").text

    deleted = admin(b, "POST", f"/admin/tag/delete/{tag}")
    assert deleted.status == 302, deleted.text

    assert until(lambda: page(a, "/tag/leaving").status == 404, FRESH_WITHIN)
    assert 'href="/tag/leaving"' not in page(a, "/article/tagged").text


def test_a_node_cut_off_from_the_cluster_costs_b_no_save(cluster, instances):
    _, b = instances
    assert admin(b, "POST", "/admin/tag/add", form={"tag": "До", "url": "before-cut"}).status == 302
    # The node stays up and answers, but outside the primary component every
    # statement on data gets 1047.
    cluster.admin(2, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'")
    try:
        assert until(lambda: cluster.state(2).get("wsrep_cluster_status") == "non-Primary", NODE_WITHIN)
        urls = [f"cut-{i}" for i in range(5)]
        for url in urls:
            answer = admin(b, "POST", "/admin/tag/add", form={"tag": url, "url": url})
            assert answer.status == 302, answer.text
        for node in (1, 3):
            stored = {row[0] for row in cluster.query(node, "SELECT url FROM tag")}
            assert set(urls) <= stored, node
    finally:
        cluster.admin(2, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'")
    assert until(lambda: cluster.synced(2), NODE_WITHIN), cluster.state(2)


class Load:
    """Tag saves and page reads through one instance on a thread each, bounded
    in count, until stopped; every answer (or its absence) is kept."""

    MAX_REQUESTS = 5000

    def __init__(self, server, name, paths):
        self.server, self.name, self.paths = server, name, paths
        self.stop = threading.Event()
        self.confirmed, self.save_answers, self.reads = [], [], []
        self.threads = [threading.Thread(target=self.save), threading.Thread(target=self.read)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=120)
            assert not thread.is_alive()

    def save(self):
        for i in range(self.MAX_REQUESTS):
            if self.stop.is_set():
                return
            url = f"{self.name}-{i}"
            try:
                status = admin(self.server, "POST", "/admin/tag/add", form={"tag": url, "url": url}).status
            except OSError as error:
                status = repr(error)
            self.save_answers.append(status)
            if status == 302:
                self.confirmed.append(url)
            time.sleep(0.02)

    def read(self):
        for i in range(self.MAX_REQUESTS):
            if self.stop.is_set():
                return
            path = self.paths[i % len(self.paths)]
            try:
                status = page(self.server, path).status
            except OSError as error:
                status = repr(error)
            self.reads.append((path, status))
            time.sleep(0.005)


def test_the_node_a_uses_killed_under_load_costs_no_confirmed_save(cluster, instances):
    a, b = instances
    paths = ("/", "/tag/kluster", "/article/first")
    loads = [Load(a, "load-a", paths), Load(b, "load-b", paths)]
    for load in loads:
        load.start()
    time.sleep(1.5)
    for load in loads:
        load.finish()
    assert all(load.confirmed for load in loads), [load.save_answers[:5] for load in loads]

    # With the saves paused A's pages are cached once both caches have caught up;
    # served from the cache, they need no database while node 1 dies.
    assert until(lambda: all(page(a, p).status == 200 for p in paths), FRESH_WITHIN)
    time.sleep(3 * INTERVAL_MS / 1000)
    for p in paths:
        assert page(a, p).status == 200
    cached_reads = []
    reader_stop = threading.Event()

    def read_cached():
        for i in range(Load.MAX_REQUESTS):
            if reader_stop.is_set():
                return
            try:
                cached_reads.append(page(a, paths[i % len(paths)]).status)
            except OSError as error:
                cached_reads.append(repr(error))

    reader = threading.Thread(target=read_cached)
    reader.start()
    time.sleep(0.3)
    cluster.kill(1)
    time.sleep(0.5)
    reader_stop.set()
    reader.join(timeout=60)
    assert cached_reads and set(cached_reads) == {200}, sorted(set(map(str, cached_reads)))

    # Saves and reads again through both while the cluster drops node 1.
    loads = [Load(a, "after-a", paths), Load(b, "after-b", paths)]
    for load in loads:
        load.start()
    assert until(lambda: len(loads[0].confirmed) >= 5, NODE_WITHIN), loads[0].save_answers[-5:]
    time.sleep(1)
    for load in loads:
        load.finish()

    # Every request got an answer. B's node never went away, so B's reads never
    # failed; a save through B may still be refused as a whole, as Galera
    # refuses one of two saves committed at once on two nodes (both raise the
    # cache generation's one row).
    for load in loads:
        for status in load.save_answers:
            assert status in (302, 500), status
        for path, status in load.reads:
            assert status in (200, 500), (path, status)
    assert {status for _, status in loads[1].reads} == {200}
    assert loads[1].save_answers.count(302) >= len(loads[1].save_answers) // 2, loads[1].save_answers
    # After the failover A serves its pages again.
    assert {status for _, status in loads[0].reads[-len(paths):]} == {200}

    confirmed = [url for load in loads for url in load.confirmed]
    for node in (2, 3):
        stored = {row[0] for row in cluster.query(node, "SELECT url FROM tag")}
        assert set(confirmed) <= stored, (node, sorted(set(confirmed) - stored)[:5])

    # The killed node comes back by incremental transfer and holds every save.
    cluster.start_node(1)
    assert until(lambda: cluster.synced(1), NODE_WITHIN), cluster.state(1)
    stored = {row[0] for row in cluster.query(1, "SELECT url FROM tag")}
    assert set(confirmed) <= stored
    log = (cluster.dir / "node1" / "mariadb.log").read_text(errors="replace")
    assert "IST received" in log
