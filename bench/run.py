#!/usr/bin/python3
"""make bench: the blog server side by side with nginx on the same cores.

Starts a private MariaDB with generated content, the server pinned to a set of
cores, nginx serving byte-identical copies of the same pages as static files on
the same cores, and wrk on other cores, alternating the two targets round by
round. Prints a table and writes it to bench/README.md. Stops all it started.
"""

import datetime
import os
import re
import resource
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = ROOT / "build" / "release" / "cmd" / "app" / "velnorik"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DURATION = os.environ.get("BENCH_DURATION", "5s")
SIZES = (20, 1000, 10000)


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


def nginx_version():
    return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cores():
    available = sorted(os.sched_getaffinity(0))
    half = max(1, len(available) // 2)
    serve = available[:min(4, half)]
    load = [c for c in available if c not in serve] or available
    return serve, load


def cpu_list(cs):
    return ",".join(map(str, cs))


def wait_port(port, proc=None, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing listens on {port}")


def get(url, method="GET", data=None, headers=None):
    req = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return resp.status, resp.read()


class MariaDB:
    def __init__(self, work, load_cores):
        self.datadir = work / "db"
        self.port = free_port()
        self.user, self.password = "bench", secrets.token_hex(8)
        self.names = []
        subprocess.run(["taskset", "-c", cpu_list(load_cores), str(ROOT / "scripts" / "mariadb.sh"), "start",
                        str(self.datadir), str(self.port), "bench_20", self.user, self.password], check=True)

    def client(self, database, stdin):
        subprocess.run(["mariadb", "--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", str(self.port),
                        "-u", self.user, f"-p{self.password}", "--default-character-set=utf8mb4", database],
                       input=stdin, text=True, check=True)

    def create(self, articles):
        name = f"bench_{articles}"
        self.client("bench_20", f"CREATE DATABASE IF NOT EXISTS {name} CHARACTER SET utf8mb4;")
        self.client(name, (ROOT / "db" / "schema.sql").read_text() + generated_content(articles))
        return name

    def stop(self):
        subprocess.run([str(ROOT / "scripts" / "mariadb.sh"), "stop", str(self.datadir)], check=False)


def generated_content(articles):
    tags = ["('PHP','php')", "('Go','go')", "('Алгоритмы','algorithms')"]
    lines = ["DELETE FROM article_tag; DELETE FROM article; DELETE FROM tag;",
             "INSERT INTO tag (tag, url) VALUES " + ",".join(tags) + ";"]
    body = "<p>" + "Текст статьи о программировании. " * 60 + "</p><pre><code>func main() {}</code></pre>"
    for start in range(0, articles, 500):
        rows = []
        for i in range(start, min(articles, start + 500)):
            day = datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=i)
            rows.append(f"({i + 1},'article-{i + 1}','{day:%Y-%m-%d %H:%M:%S}','Статья номер {i + 1}',"
                        f"'/img/go.svg','{body}','Короткий анонс статьи номер {i + 1} про Go и алгоритмы',"
                        f"'go, алгоритмы','Описание {i + 1}',1)")
        lines.append("INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords,"
                     " meta_desc, is_active) VALUES " + ",".join(rows) + ";")
        links = [f"({i + 1},{i % 3 + 1})" for i in range(start, min(articles, start + 500))]
        lines.append("INSERT INTO article_tag (article_id, tag_id) VALUES " + ",".join(links) + ";")
    return "\n".join(lines) + "\n"


class Server:
    def __init__(self, work, db, database, serve_cores):
        self.port = free_port()
        config = work / f"bench-{database}.env"
        config.write_text(f"APP_PORT={self.port}\nDB_HOST=127.0.0.1\nDB_PORT={db.port}\nDB_NAME={database}\n"
                          f"DB_USER={db.user}\nDB_PASSWORD={db.password}\nSTATIC_VERSION=1\n"
                          "ADMIN_USER=admin\nADMIN_PASSWORD=bench\n")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(serve_cores), str(BIN), "-config", str(config)],
                                     cwd=ROOT / "cmd" / "app", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.startup = self.first_answer()

    def first_answer(self):
        deadline = self.started + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: b\r\n\r\n")
                    if s.recv(16).startswith(b"HTTP/1.1"):
                        return time.monotonic() - self.started
            except OSError:
                time.sleep(0.001)
        raise RuntimeError("the server never answered")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def flush(self):
        auth = "Basic " + __import__("base64").b64encode(b"admin:bench").decode()
        name = secrets.token_hex(4)
        get(self.base + "/admin/tag/add", "POST", f"tag={name}&url={name}".encode(),
            {"Authorization": auth, "Content-Type": "application/x-www-form-urlencoded"})

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        return 0

    def peak_rss(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Nginx:
    def __init__(self, work, pages, serve_cores):
        self.root = work / "nginx-root"
        self.port = free_port()
        for path, body in pages.items():
            target = self.root / path.lstrip("/") / "index.html"
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(body)
        conf = work / "nginx.conf"
        conf.write_text(f"""
worker_processes {len(serve_cores)};
worker_cpu_affinity {' '.join(format(1 << c, 'b') for c in serve_cores)};
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  default_type "text/html; charset=utf-8";
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    location / {{ try_files $uri/index.html =404; }}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-g", "daemon off;"], stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def wrk(url, connections, load_cores):
    threads = min(len(load_cores), connections)
    out = sh("taskset", "-c", cpu_list(load_cores), "wrk", "-t", str(threads), "-c", str(connections),
             "-d", DURATION, "--latency", url)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)", out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        return value * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    return {"rps": rps, "p50": pct(50), "p99": pct(99), "requests": total,
            "errors": int(errors.group(1)) if errors else 0}


def hold_connections(port, count, sources=("127.0.0.1",)):
    """Opens count keep-alive connections, each having had one answered request."""
    held = []
    per_source = -(-count // len(sources))
    for source in sources:
        for _ in range(min(per_source, count - len(held))):
            s = socket.socket()
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /favicon.svg HTTP/1.1\r\nHost: b\r\n\r\n")
            held.append(s)
    for s in held:
        s.settimeout(10)
        s.recv(65536)
    return held


def release(held):
    for s in held:
        s.close()


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def main():
    if not BIN.exists():
        sys.exit(f"{BIN} is missing: run make bench")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 220000
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    serve, load = cores()
    work = Path(tempfile.mkdtemp(prefix="velnorik-bench."))
    rows, notes = [], []
    db = MariaDB(work, load)
    started = []
    try:
        databases = {n: db.create(n) for n in SIZES}
        server = Server(work, db, databases[20], serve)
        started.append(server)
        notes.append(f"start-up (exec to first answered request): {ms(server.startup)}")
        pages = {}
        for path in ("/", "/tag/go", "/article/article-1"):
            status, body = get(server.base + path)
            assert status == 200, path
            pages[path] = body
        nginx = Nginx(work, pages, serve)
        started.append(nginx)
        for path in pages:
            assert get(nginx.base + path)[1] == pages[path], f"nginx does not serve the same bytes for {path}"

        for path in pages:
            for connections in (64, 256):
                ours, theirs, cpu = [], [], []
                for _ in range(ROUNDS):
                    before = server.cpu_seconds()
                    result = wrk(server.base + path, connections, load)
                    cpu.append((server.cpu_seconds() - before) / max(1, result["requests"]))
                    ours.append(result)
                    theirs.append(wrk(nginx.base + path, connections, load))
                med = lambda runs, key: statistics.median(r[key] for r in runs)
                errors = sum(r["errors"] for r in ours)
                rows.append((f"{path} ({len(pages[path])} B), {connections} conns",
                             f"{med(ours, 'rps'):,.0f}", f"{med(theirs, 'rps'):,.0f}",
                             f"{med(ours, 'rps') / med(theirs, 'rps'):.2f}",
                             f"{med(ours, 'p50'):.2f} / {med(ours, 'p99'):.2f}",
                             f"{med(theirs, 'p50'):.2f} / {med(theirs, 'p99'):.2f}",
                             f"{statistics.median(cpu) * 1e6:.1f} µs", str(errors)))
        peak = server.peak_rss()

        baseline = server.rss()
        held = hold_connections(server.port, 10000)
        time.sleep(1)
        per_conn = (server.rss() - baseline) / len(held)
        release(held)
        notes.append(f"resident memory: {baseline / 2**20:.1f} MiB idle, peak under the load above "
                     f"{peak / 2**20:.1f} MiB, {per_conn / 1024:.2f} KiB per idle keep-alive connection (10 000 held)")

        try:
            target = int(os.environ.get("BENCH_CAPACITY", "100000"))
            sources = tuple(f"127.0.0.{i}" for i in range(2, 2 + max(1, target // 25000)))
            held = hold_connections(server.port, target, sources)
            status, body = get(server.base + "/")
            notes.append(f"capacity: {len(held):,} concurrent keep-alive connections held, cached main page "
                         f"still answered ({status}, {len(body)} B)")
            release(held)
        except OSError as e:
            notes.append(f"capacity: stopped by the client side at {e}")

        for n in (1000, 10000):
            big = Server(work, db, databases[n], serve)
            started.append(big)
            t = time.monotonic()
            get(big.base + "/")
            first = time.monotonic() - t
            big.flush()
            t = time.monotonic()
            get(big.base + "/")
            after_save = time.monotonic() - t
            notes.append(f"uncached main page with {n:,} articles: first request {ms(first)}, "
                         f"first request after an admin save {ms(after_save)}")
    finally:
        for s in reversed(started):
            s.stop()
        db.stop()
        shutil.rmtree(work, ignore_errors=True)

    header = ("page, connections", "server req/s", "nginx req/s", "ratio", "server p50 / p99 ms",
              "nginx p50 / p99 ms", "server CPU / req", "non-2xx")
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    table += ["| " + " | ".join(r) + " |" for r in rows]
    cpu = Path("/proc/cpuinfo").read_text()
    model = re.search(r"model name\s*:\s*(.*)", cpu).group(1)
    report = "\n".join([
        f"## make bench, {datetime.date.today()}",
        "",
        f"Machine: {os.cpu_count()} cores ({model}); server and nginx pinned to cores {cpu_list(serve)}, "
        f"wrk and MariaDB on cores {cpu_list(load)}. Rounds: {ROUNDS} × {DURATION} per target, alternating; "
        "medians shown.",
        "",
        f"Command: `make bench` (bench/run.py); wrk: `taskset -c {cpu_list(load)} wrk -t{min(len(load), 64)} "
        f"-c64|-c256 -d{DURATION} --latency URL`; {nginx_version()} with access_log off, {len(serve)} workers, "
        "the same bytes as static files.",
        "",
        *table,
        "",
        *[f"- {n}" for n in notes],
        "",
    ])
    print(report)
    readme = ROOT / "bench" / "README.md"
    previous = readme.read_text() if readme.exists() else "# Benchmarks\n\n"
    marker = "<!-- make bench -->"
    head = previous.split(marker)[0].rstrip() + "\n\n"
    readme.write_text(head + marker + "\n" + report)


if __name__ == "__main__":
    main()
