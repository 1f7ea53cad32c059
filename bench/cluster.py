#!/usr/bin/python3
"""Several instances on a Galera cluster: figures for bench/README.md.

Starts a private three-node cluster (scripts/galera.sh) with the demo content,
up to three instances pinned to CLUSTER_BENCH_CORES cores each, nginx on four
cores of its own in front of them and wrk on others, and a single private MariaDB
for comparison. Prints, as a Markdown table:

- the cached main page through nginx with 1, 2 and 3 instances (wrk, 256
  connections), and one instance without nginx;
- the latency of an uncached article page (each request a new case variant of
  the URL, so a cache miss) on the cluster and on the single MariaDB;
- the time from a save through instance A to fresh main pages on B, for the
  default interval and for 100 ms;
- the statements an instance sends to rebuild its hot pages after a flush
  under load, against the same load without a flush.

Stops everything it started, whatever happens. Settings: CLUSTER_BENCH_CORES
(per instance, default 2), CLUSTER_BENCH_DURATION (wrk run, default 4s).
"""

import os
import random
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
os.environ.setdefault("VELNORIK_BIN", str(ROOT / "build" / "release" / "cmd" / "app" / "velnorik"))

from conftest import Server, free_port  # noqa: E402  (the tests' way of running the binary)
from httpclient import request  # noqa: E402
from test_cluster import Cluster  # noqa: E402
from test_faults import PrivateMariaDB  # noqa: E402

CORES = int(os.environ.get("CLUSTER_BENCH_CORES", "2"))
DURATION = os.environ.get("CLUSTER_BENCH_DURATION", "4s")
AUTH = ("admin", "s3cret")
ARTICLE = "php-8-match-expression"


def log(text):
    print(text, file=sys.stderr, flush=True)


def cores(first, count):
    return ",".join(str(c) for c in range(first, first + count))


def pinned(server, core_list):
    subprocess.run(["taskset", "-a", "-p", "-c", core_list, str(server.proc.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    return server


def wrk(url, connections, core_list):
    out = subprocess.run(["taskset", "-c", core_list, "wrk", "-t", "4", "-c", str(connections), "-d", DURATION,
                          "--latency", url], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


class Nginx:
    def __init__(self, ports, core_list):
        self.dir = Path(tempfile.mkdtemp(prefix="velnorik-bench-nginx-"))
        self.port = free_port()
        servers = "".join(f"    server 127.0.0.1:{p};\n" for p in ports)
        temp = "".join(f"  {kind}_temp_path {self.dir}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (self.dir / "nginx.conf").write_text(f"""
worker_processes {len(core_list.split(","))};
worker_cpu_affinity auto;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
{temp}  upstream blog {{
{servers}    keepalive 256;
  }}
  server {{
    listen 127.0.0.1:{self.port};
    location / {{
      proxy_pass http://blog;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
    }}
  }}
}}
""")
        subprocess.run(["taskset", "-c", core_list, "nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf"),
                        "-e", str(self.dir / "error.log")], check=True)

    def stop(self):
        pid = int((self.dir / "nginx.pid").read_text())
        os.kill(pid, 15)
        for _ in range(100):
            if not Path(f"/proc/{pid}").exists():
                break
            time.sleep(0.05)
        shutil.rmtree(self.dir, ignore_errors=True)


def load_demo(cluster):
    subprocess.run(["mariadb", "--no-defaults", f"--socket={cluster.dir / 'node1' / 'mariadb.sock'}", "--user=root",
                    "--default-character-set=utf8mb4", cluster.name], stdin=open(ROOT / "db" / "demo.sql"),
                   check=True)


def case_variant(text):
    return "".join(c.upper() if c.isalpha() and random.random() < 0.5 else c for c in text)


def uncached_latency(server, count=300):
    seen, times = set(), []
    while len(times) < count:
        path = "/article/" + case_variant(ARTICLE)
        if path in seen:
            continue
        seen.add(path)
        start = time.perf_counter()
        assert request(server, "GET", path).status == 200
        times.append((time.perf_counter() - start) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def save_to_fresh(a, b, interval_s, samples=10):
    delays = []
    for i in range(samples):
        url = f"fresh-{secrets.token_hex(4)}"
        assert "/article/" + url not in request(b, "GET", "/").text
        answer = request(a, "POST", "/admin/article/add", auth=AUTH, form={
            "title": "Свежая", "url": url, "text": "<p>x</p>", "is_active": "on", "publish_time": "2031-01-01",
            "image": "/img/php.svg", "preview_text": "", "meta_keywords": "", "meta_description": ""})
        saved = time.perf_counter()
        assert answer.status == 302, answer.text
        while "/article/" + url not in request(b, "GET", "/").text:
            assert time.perf_counter() - saved < 30
            time.sleep(0.005)
        delays.append((time.perf_counter() - saved) * 1000)
        # Saves at random phases of B's timer.
        time.sleep(random.random() * interval_s)
    return statistics.median(delays), max(delays)


def statements(cluster, node):
    rows = cluster.query(node, "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Com_stmt_execute')")
    return sum(int(value) for _, value in rows)


def flush_load(cluster, a, b, load_cores):
    """Statements node 1 runs while wrk reads three hot pages of A for 2 s,
    with and without one save through B (another node) in the middle."""
    url = f"http://127.0.0.1:{a.port}"
    figures = []
    for flush in (False, True):
        time.sleep(2.5)  # let every watcher settle on the generation
        for path in ("/", "/tag/php", f"/article/{ARTICLE}"):
            request(a, "GET", path)
        before = statements(cluster, 1)
        runner = threading.Thread(target=lambda: subprocess.run(
            ["taskset", "-c", load_cores, "wrk", "-t", "4", "-c", "64", "-d", "2s", "-s",
             str(ROOT / "bench" / "three_pages.lua"), url], check=True, capture_output=True))
        runner.start()
        if flush:
            time.sleep(0.5)
            assert request(b, "POST", "/admin/tag/add", auth=AUTH,
                           form={"tag": "flush", "url": f"flush-{secrets.token_hex(3)}"}).status == 302
        runner.join()
        figures.append(statements(cluster, 1) - before)
    return figures


def main():
    ncpu = os.cpu_count()
    need = 3 * CORES + 4 + 4
    if ncpu < need:
        sys.exit(f"needs {need} cores, has {ncpu}")
    instance_cores = [cores(i * CORES, CORES) for i in range(3)]
    nginx_cores = cores(3 * CORES, 4)
    load_cores = cores(3 * CORES + 4, 4)
    rows = []
    cluster = Cluster()
    tmp = Path(tempfile.mkdtemp(prefix="velnorik-bench-cluster-"))
    servers, single, single_db = [], None, None
    try:
        load_demo(cluster)
        for k, preferred in enumerate(((1, 2, 3), (2, 3, 1), (3, 1, 2))):
            servers.append(pinned(Server(tmp, cluster, DB_HOST=cluster.hosts(*preferred)), instance_cores[k]))
        for server in servers:
            for path in ("/", "/tag/php", f"/article/{ARTICLE}"):
                request(server, "GET", path)

        direct = wrk(f"http://127.0.0.1:{servers[0].port}/", 256, load_cores)
        rows.append(("cached main page, 1 instance, no nginx", f"{direct:,.0f} req/s"))
        log(rows[-1])
        for count in (1, 2, 3):
            nginx = Nginx([s.port for s in servers[:count]], nginx_cores)
            try:
                time.sleep(0.3)
                rps = wrk(f"http://127.0.0.1:{nginx.port}/", 256, load_cores)
            finally:
                nginx.stop()
            rows.append((f"cached main page through nginx, {count} instance(s) of {CORES} cores",
                         f"{rps:,.0f} req/s"))
            log(rows[-1])

        p50, p99 = uncached_latency(servers[0])
        rows.append(("uncached article page, instance on a Galera node", f"p50 {p50:.2f} ms, p99 {p99:.2f} ms"))

        for interval, pair in ((1000, servers[:2]), (100, None)):
            if pair is None:
                pair = [pinned(Server(tmp, cluster, DB_HOST=cluster.hosts(*preferred), CACHE_SYNC_INTERVAL_MS="100"),
                               instance_cores[k]) for k, preferred in enumerate(((1, 2, 3), (2, 3, 1)))]
                servers.extend(pair)
            median, worst = save_to_fresh(*pair, interval / 1000)
            rows.append((f"save through A to fresh main page on B, interval {interval} ms",
                         f"median {median:.0f} ms, max {worst:.0f} ms (10 saves)"))
            log(rows[-1])

        quiet, flushed = flush_load(cluster, servers[0], servers[1], load_cores)
        rows.append(("statements on A's node in 2 s of wrk on 3 hot pages (64 connections)",
                     f"{quiet} without a flush, {flushed} with one"))

        single_db = PrivateMariaDB(tmp / "single")
        subprocess.run(["mariadb", "--no-defaults", f"--socket={tmp / 'single' / 'mariadb.sock'}",
                        "--default-character-set=utf8mb4", single_db.name], stdin=open(ROOT / "db" / "demo.sql"),
                       check=True)
        single = pinned(Server(tmp, single_db), instance_cores[0])
        p50, p99 = uncached_latency(single)
        rows.append(("uncached article page, instance on a single MariaDB", f"p50 {p50:.2f} ms, p99 {p99:.2f} ms"))
    finally:
        for server in servers + ([single] if single else []):
            server.stop()
        if single_db:
            single_db.stop()
        cluster.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print("| figure | value |\n|---|---|")
    for name, value in rows:
        print(f"| {name} | {value} |")


if __name__ == "__main__":
    main()
