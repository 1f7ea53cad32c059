#!/usr/bin/python3
"""make bench: the blog server side by side with nginx on the same cores.

Starts a private MariaDB with generated content, the server pinned to a set of
cores, nginx serving byte-identical copies of the same pages as static files on
the same cores, and wrk on other cores, alternating the two targets round by
round. Prints a table and writes it to bench/README.md below its marker. Stops
everything it started, whatever happens.

Settings (environment): BENCH_ROUNDS (rounds per figure, default 3),
BENCH_DURATION (wrk run, default 4s), BENCH_CAPACITY (connections to hold,
default 100000), BENCH_BIN (the server binary, default the release build),
BENCH_MICRO (Google Benchmark programs' output to quote, set by bench.sh).

`bench/run.py frame` runs only the figures of the HTTP frame and prints them:
the cached main page at 64 connections beside nginx, CPU and heap allocations
per request, idle memory per connection; with BENCH_BEFORE naming a second
server binary, that one runs in turn with BENCH_BIN, round by round (in the
tree BENCH_BEFORE_ROOT names, for its views, when given).
"""

import base64
import http.client
import datetime
import os
import re
import resource
import secrets
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(os.environ.get("BENCH_BIN", ROOT / "build" / "release" / "cmd" / "app" / "velnorik"))
BENCH_DIR = BIN.parent.parent.parent / "bench"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DURATION = os.environ.get("BENCH_DURATION", "4s")
CAPACITY = int(os.environ.get("BENCH_CAPACITY", "100000"))
SIZES = (20, 1000, 10000)
PAGES = ("/", "/tag/go", "/article/article-1")
# The HTTP frame alone: a small file answered by the static-file stage.
SMALL_FILE = "/favicon.svg"
CONNECTIONS = (64, 256)
ADMIN = ("admin", "bench")
# Connections one holder process opens at most: each needs a descriptor.
PER_HOLDER = 15000


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_list(cs):
    return ",".join(map(str, cs))


def cores():
    """Four cores (fewer on a small machine) for the servers, the rest for the load."""
    available = sorted(os.sched_getaffinity(0))
    serve = available[:min(4, max(1, len(available) // 2))]
    load = [c for c in available if c not in serve] or available
    return serve, load


def raise_open_files():
    """Raises the soft open-file limit as far as the hard one allows; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = CAPACITY + 10000
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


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


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def get(url, method="GET", data=None, headers=None):
    req = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    try:
        with OPENER.open(req, timeout=60) as resp:
            return resp.status, resp.read()
    except urllib.request.HTTPError as e:
        return e.code, e.read()


def timed(function, *args, **kwargs):
    started = time.perf_counter()
    result = function(*args, **kwargs)
    return time.perf_counter() - started, result


class MariaDB:
    def __init__(self, work, load_cores):
        self.datadir = work / "db"
        self.port = free_port()
        self.user, self.password = "bench", secrets.token_hex(8)
        subprocess.run(["taskset", "-c", cpu_list(load_cores), str(ROOT / "scripts" / "mariadb.sh"), "start",
                        str(self.datadir), str(self.port), "bench_20", self.user, self.password],
                       check=True, stdout=subprocess.DEVNULL)

    def command(self, database):
        return ["mariadb", "--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", str(self.port),
                "-u", self.user, f"-p{self.password}", "--default-character-set=utf8mb4", "--batch", database]

    def client(self, database, stdin):
        subprocess.run(self.command(database), input=stdin, text=True, check=True, stdout=subprocess.DEVNULL)

    def create(self, articles):
        name = f"bench_{articles}"
        self.client("bench_20", f"CREATE DATABASE IF NOT EXISTS {name} CHARACTER SET utf8mb4;")
        self.client(name, (ROOT / "db" / "schema.sql").read_text() + generated_content(articles))
        return name

    def seconds_per_statement(self, database, statement, times=200):
        """The mariadb client's time for one statement, start-up cost taken out."""
        def run(n):
            return timed(subprocess.run, self.command(database), input=(statement + ";\n") * n,
                         text=True, check=True, stdout=subprocess.DEVNULL)[0]
        run(1)
        once = min(run(1) for _ in range(3))
        many = min(run(times + 1) for _ in range(3))
        return (many - once) / times

    def stop(self):
        subprocess.run([str(ROOT / "scripts" / "mariadb.sh"), "stop", str(self.datadir)], check=False,
                       stdout=subprocess.DEVNULL)


def generated_content(articles):
    """articles published articles, each linked to one of three tags, newest last."""
    tags = ["('PHP','php')", "('Go','go')", "('Алгоритмы','algorithms')"]
    lines = ["DELETE FROM article_tag; DELETE FROM article; DELETE FROM tag;",
             "INSERT INTO tag (id, tag, url) VALUES (1,'PHP','php'),(2,'Go','go'),(3,'Алгоритмы','algorithms');"]
    assert len(tags) == 3
    body = "<p>" + "Текст статьи о программировании. " * 60 + "</p><pre><code>func main() {}</code></pre>"
    for start in range(0, articles, 500):
        rows, links = [], []
        for i in range(start, min(articles, start + 500)):
            day = datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=i)
            rows.append(f"({i + 1},'article-{i + 1}','{day:%Y-%m-%d %H:%M:%S}','Статья номер {i + 1}',"
                        f"'/img/go.svg','{body}','Короткий анонс статьи номер {i + 1} про Go и алгоритмы',"
                        f"'go, алгоритмы','Описание {i + 1}',1)")
            links.append(f"({i + 1},{i % 3 + 1})")
        lines.append("INSERT INTO article (id, url, publish_time, title, image, text, preview_text, meta_keywords,"
                     " meta_desc, is_active) VALUES " + ",".join(rows) + ";")
        lines.append("INSERT INTO article_tag (article_id, tag_id) VALUES " + ",".join(links) + ";")
    return "\n".join(lines) + "\n"


def stat_fields(stat_file):
    """The fields of /proc/PID/stat after the command's name, or None once the process is gone."""
    try:
        return stat_file.read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None


def cpu_of(fields):
    """User and kernel CPU seconds."""
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


class Process:
    def cpu_split(self):
        """User and kernel CPU seconds so far."""
        return cpu_of(stat_fields(Path(f"/proc/{self.proc.pid}/stat")))

    def cpu_seconds(self):
        return sum(self.cpu_split())

    def status(self, key):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
        return 0

    def rss(self):
        return self.status("VmRSS")

    def peak_rss(self):
        return self.status("VmHWM")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Server(Process):
    def __init__(self, work, db, database, serve_cores, smtp_port=None, root=ROOT, settings="", binary=None,
                 environment=None):
        self.port = free_port()
        self.cores = serve_cores
        config = work / f"bench-{database}-{self.port}.env"
        mail = (f"SMTP_HOST=127.0.0.1\nSMTP_PORT={smtp_port}\nSMTP_USER=bench@example.org\n"
                "SMTP_PASSWORD=bench\nADMIN_EMAIL=admin@example.org\n" if smtp_port else "")
        config.write_text(f"APP_PORT={self.port}\nDB_HOST=127.0.0.1\nDB_PORT={db.port}\nDB_NAME={database}\n"
                          f"DB_USER={db.user}\nDB_PASSWORD={db.password}\nSTATIC_VERSION=1\n"
                          f"ADMIN_USER={ADMIN[0]}\nADMIN_PASSWORD={ADMIN[1]}\n{mail}{settings}")
        binary = binary or (BIN if root == ROOT else root / "build" / "release" / "cmd" / "app" / "velnorik")
        self.command = ["taskset", "-c", cpu_list(serve_cores), str(binary), "-config", str(config)]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(self.command, cwd=root / "cmd" / "app", env={**os.environ, **(environment or {})},
                                     stdout=subprocess.DEVNULL, stderr=open(work / "server.log", "ab"))
        self.startup = self.first_answer()

    def first_answer(self):
        deadline = self.started + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server exited with {self.proc.returncode}")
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

    def save(self):
        """An administrative save (a new tag): it empties the page cache."""
        auth = "Basic " + base64.b64encode(":".join(ADMIN).encode()).decode()
        name = secrets.token_hex(4)
        status, _ = get(self.base + "/admin/tag/add", "POST", f"tag={name}&url={name}".encode(),
                        {"Authorization": auth, "Content-Type": "application/x-www-form-urlencoded"})
        assert status == 302, f"the admin save answered {status}"


class Nginx(Process):
    """nginx serving pages as files; with file_cache, their descriptors and
    sizes are kept open between requests (open_file_cache), nginx's fastest
    way to serve a file."""

    def __init__(self, work, pages, serve_cores, file_cache=False):
        self.root = work / "nginx-root"
        self.port = free_port()
        self.root.mkdir(parents=True)
        locations = []
        for i, (path, body) in enumerate(pages.items()):
            (self.root / f"page{i}.html").write_bytes(body)
            locations.append(f"location = {path} {{ try_files /page{i}.html =404; }}")
        conf = work / "nginx.conf"
        conf.write_text(f"""
worker_processes {len(serve_cores)};
worker_cpu_affinity {' '.join(format(1 << c, 'b') for c in serve_cores)};
worker_rlimit_nofile 20000;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 10000; }}
http {{
  access_log off;
  default_type "text/html; charset=utf-8";
  keepalive_requests 1000000;
  {"open_file_cache max=1000 inactive=60s; open_file_cache_valid 60s;" if file_cache else ""}
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fastcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.root};
    {" ".join(locations)}
  }}
}}
""")
        self.command = ["taskset", "-c", cpu_list(serve_cores), "nginx", "-c", str(conf), "-g", "daemon off;"]
        self.proc = subprocess.Popen(self.command, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def cpu_split(self):
        """The master's CPU and its workers', which do the serving."""
        user, kernel = super().cpu_split()
        for stat_file in Path("/proc").glob("[0-9]*/stat"):
            fields = stat_fields(stat_file)
            if fields and int(fields[1]) == self.proc.pid:
                worker_user, worker_kernel = cpu_of(fields)
                user, kernel = user + worker_user, kernel + worker_kernel
        return user, kernel


def wrk_command(url, connections, load_cores, headers=()):
    threads = min(len(load_cores), 8, connections)
    return ["taskset", "-c", cpu_list(load_cores), "wrk", "-t", str(threads), "-c", str(connections),
            "-d", DURATION, "--latency", *(a for h in headers for a in ("-H", h)), url]


def wrk(url, connections, load_cores, headers=()):
    out = sh(*wrk_command(url, connections, load_cores, headers))
    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\b", out, re.M)
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": pct(50), "p99": pct(99), "requests": int(re.search(r"(\d+) requests in", out).group(1)),
            "errors": (int(errors.group(1)) if errors else 0)
                      + (sum(map(int, socket_errors.groups())) if socket_errors else 0)}


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def compare(server, nginx, path, connections, load):
    """ROUNDS alternating wrk runs against both; medians, and the server's CPU per request."""
    ours, theirs, cpu = [], [], []
    for _ in range(ROUNDS):
        before = server.cpu_seconds()
        result = wrk(server.base + path, connections, load)
        cpu.append((server.cpu_seconds() - before) / max(1, result["requests"]))
        ours.append(result)
        if nginx is not None:
            theirs.append(wrk(nginx.base + path, connections, load))
    return ours, theirs, statistics.median(cpu)


# Holding many connections: a holder is this script run as a child process, so
# that each process stays within its own open-file limit.

def hold(port, count, source, path):
    """Opens count keep-alive connections from source, each with one answered
    request for path; prints how many were answered and waits for stdin to close."""
    request = f"GET {path} HTTP/1.1\r\nHost: b\r\n\r\n".encode()
    held = []
    try:
        for batch in range(0, count, 500):
            opened = []
            for _ in range(min(500, count - batch)):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((source, 0))
                s.settimeout(5)
                s.connect(("127.0.0.1", port))
                s.sendall(request)
                opened.append(s)
            for s in opened:
                if not read_answer(s):
                    raise OSError("a held connection was not answered")
                held.append(s)
    except OSError as e:
        print(f"stopped: {e}", file=sys.stderr, flush=True)
    print(len(held), flush=True)
    sys.stdin.read()


def read_answer(s):
    """Reads one answer with a Content-Length body; False when none came."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


class Holders:
    """count connections held by child processes, PER_HOLDER each, on
    distinct 127.0.0.x source addresses so that ephemeral ports suffice."""

    def __init__(self, port, count, path, load_cores):
        self.children = []
        self.held = 0
        for i, start in enumerate(range(0, count, PER_HOLDER)):
            source = f"127.0.0.{2 + i}"
            child = subprocess.Popen(
                ["taskset", "-c", cpu_list(load_cores), sys.executable, __file__, "hold", str(port),
                 str(min(PER_HOLDER, count - start)), source, path],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.children.append(child)
        self.stopped = []
        for child in self.children:
            self.held += int(child.stdout.readline() or 0)

    def release(self):
        for child in self.children:
            child.stdin.close()
        for child in self.children:
            child.wait(timeout=60)
            reason = child.stderr.read().strip()
            if reason:
                self.stopped.append(reason)


class SilentMailServer:
    """Accepts connections and never says a word: every mail waits on it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def stop(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}" if theirs else "–"


class Report:
    def __init__(self):
        self.sections = []

    def table(self, title, header, rows):
        lines = [f"### {title}", "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(map(str, r)) + " |" for r in rows]
        self.sections.append("\n".join(lines))

    def bullets(self, title, items):
        self.sections.append("\n".join([f"### {title}", ""] + [f"- {i}" for i in items]))

    def text(self, text):
        self.sections.append(text)


def side_by_side(report, title, paths, server, nginx, pages, load):
    rows, peak = [], 0
    for path in paths:
        for connections in CONNECTIONS:
            log(f"cached {path} at {connections} connections")
            ours, theirs, cpu = compare(server, nginx, path, connections, load)
            peak = max(peak, server.peak_rss())
            rows.append((f"`{path}` ({len(pages[path]):,} B)", connections,
                         f"{median(ours, 'rps'):,.0f}", ratio(median(ours, 'rps'), median(theirs, 'rps')),
                         f"{median(ours, 'p50'):.2f}", ratio(median(ours, 'p50'), median(theirs, 'p50')),
                         f"{median(ours, 'p99'):.2f}", ratio(median(ours, 'p99'), median(theirs, 'p99')),
                         f"{cpu * 1e6:.1f} µs", sum(r["errors"] for r in ours)))
    report.table(title,
                 ("page", "conns", "req/s", "× nginx", "p50 ms", "× nginx", "p99 ms", "× nginx",
                  "server CPU / req", "errors"), rows)
    return peak


def scaling(report, work, db, database, serve, load):
    rows, base = [], None
    for count in (1, 2, 4):
        if count > len(serve):
            break
        log(f"scaling on {count} core(s)")
        server = Server(work, db, database, serve[:count])
        nginx = Nginx(work / f"nginx-{count}", {p: get(server.base + p)[1] for p in PAGES[:1]}, serve[:count])
        try:
            ours, theirs, _ = compare(server, nginx, "/", 256, load)
        finally:
            server.stop()
            nginx.stop()
        rps = median(ours, "rps")
        base = base or rps
        rows.append((count, f"{rps:,.0f}", f"{rps / base:.2f}", f"{median(theirs, 'rps'):,.0f}",
                     ratio(rps, median(theirs, "rps"))))
    report.table("Scaling: cached main page, 256 connections, server on 1, 2 and 4 cores",
                 ("cores", "req/s", "× 1 core", "nginx req/s", "× nginx"), rows)


def idle_memory(server, load):
    baseline = server.rss()
    holders = Holders(server.port, 10000, "/", load)
    time.sleep(3)  # idle for a while: past the second after which a connection gives its buffers back
    grown = server.rss() - baseline
    count = holders.held
    holders.release()
    return baseline, grown / max(1, count), count


def capacity(server, load, limit):
    # The server needs a descriptor per connection and a few of its own.
    target = min(CAPACITY, limit - 200)
    holders = Holders(server.port, target, "/", load)
    try:
        elapsed, (status, body) = timed(get, server.base + "/")
        still = f"a new request for the cached main page answered {status} ({len(body):,} B) in {ms(elapsed)}"
    finally:
        holders.release()
    return target, holders.held, still


def uncached(db, databases, work, serve, load):
    items = []
    for n in SIZES[1:]:
        log(f"uncached main page with {n} articles")
        server = Server(work, db, databases[n], serve)
        try:
            first, (status, body) = timed(get, server.base + "/")
            assert status == 200
            saves, after_save = [], []
            for _ in range(5):
                took, _ = timed(server.save)
                saves.append(took)
                after_save.append(timed(get, server.base + "/")[0])
                cached = timed(get, server.base + "/")[0]
            items.append(f"{n:,} articles ({len(body):,} B page): first request after start {ms(first)}; "
                         f"admin save {ms(statistics.median(saves))}, the next public request (the first after "
                         f"the flush) {ms(statistics.median(after_save))}; the one after it, cached, {ms(cached)} "
                         "(medians of 5)")
        finally:
            server.stop()
    return items


def slow_mail(report_items, work, db, database, serve, load):
    log("200 failing requests against a silent mail server")
    mail = SilentMailServer()
    server = Server(work, db, database, serve, smtp_port=mail.port)
    waiting = []
    try:
        get(server.base + "/")
        normal = wrk(server.base + "/", 256, load)
        started = time.monotonic()
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
            s.sendall(b"POST / HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n")
            waiting.append(s)
        answered = sum(1 for s in waiting if answer_head(s).startswith(b"HTTP/1.1 405"))
        took = time.monotonic() - started
        during = wrk(server.base + "/", 256, load)
        report_items.append(
            f"200 failing requests (POST /) with a mail server that accepts and never answers: {answered} error "
            f"pages answered in {ms(took)} in all, the mail server holding {len(mail.accepted)} connections; "
            f"cached main page meanwhile {during['rps']:,.0f} req/s, p99 {during['p99']:.2f} ms, against "
            f"{normal['rps']:,.0f} req/s, p99 {normal['p99']:.2f} ms just before "
            f"({during['rps'] / normal['rps']:.2f}×)")
    finally:
        for s in waiting:
            s.close()
        server.stop()
        mail.stop()


def answer_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class CountingMailServer:
    """A real SMTP server on loopback (aiosmtpd) that keeps the text of every mail."""

    def __init__(self):
        import logging

        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP, AuthResult

        class LoginSMTP(SMTP):
            AuthLoginUsernameChallenge = "Username:"
            AuthLoginPasswordChallenge = "Password:"

        class LoginController(Controller):
            def factory(self):
                return LoginSMTP(self.handler, **self.SMTP_kwargs)

        self.texts = []
        outer = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                outer.texts.append(envelope.content.partition(b"\r\n\r\n")[2].decode())
                return "250 OK"

        logging.getLogger("mail.log").setLevel(logging.ERROR)
        self.port = free_port()
        self.controller = LoginController(Handler(), hostname="127.0.0.1", port=self.port,
                                          authenticator=lambda *args: AuthResult(success=True),
                                          auth_require_tls=False, auth_exclude_mechanism=["PLAIN"])
        self.controller.start()

    def stop(self):
        self.controller.stop()


def mail_burst(report_items, work, db, database, serve, errors=3000):
    log(f"a burst of {errors} errors against a real mail server")
    mail = CountingMailServer()
    server = Server(work, db, database, serve, smtp_port=mail.port)
    try:
        per_thread = errors // 10

        def fail_requests():
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            for _ in range(per_thread):
                conn.request("POST", "/", body=b"")
                conn.getresponse().read()
            conn.close()

        started = time.monotonic()
        threads = [threading.Thread(target=fail_requests) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - started
        during = len(mail.texts)
        time.sleep(10)
        after = list(mail.texts)
        summed = [re.search(r"и ещё (\d+) ", text) for text in after]
        total = sum(1 for text in after if text.startswith("Код: ")) + sum(int(m.group(1)) for m in summed if m)
        report_items.append(
            f"a burst of {errors:,} failing requests (POST /, 10 keep-alive clients, {ms(took)}) with the default "
            f"MAIL_RATE (20/min burst 20) against a real SMTP server: {during} mails by the end of the burst, "
            f"{len(after)} within 10 s after it, telling of {total:,} errors (the rest summed up as "
            f"\"и ещё N ошибок…\"); before the mail queue it was one mail per failing request")
    finally:
        server.stop()
        mail.stop()


def db_comparison(db, databases):
    """The repository benchmark against the mariadb client running the same statements."""
    program = BENCH_DIR / "repository_bench"
    if not program.exists():
        return ["repository_bench was not built"]
    env = dict(os.environ, VELNORIK_TEST_DB_HOST="127.0.0.1", VELNORIK_TEST_DB_PORT=str(db.port),
               VELNORIK_TEST_DB_NAME=databases[1000], VELNORIK_TEST_DB_USER=db.user,
               VELNORIK_TEST_DB_PASSWORD=db.password)
    out = sh(str(program), "--benchmark_min_time=0.5", "--benchmark_format=csv", env=env)
    ours = {}
    for line in out.splitlines():
        m = re.match(r'"?([^",/]+)[^",]*"?,\d+,([\d.e+-]+),[\d.e+-]+,(\w+)', line)
        if m:
            ours[m.group(1)] = float(m.group(2)) * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[m.group(3)]
    statements = {
        "BM_GetAllPreview": "SELECT id, url, publish_time, title, preview_text, image FROM article "
                            "WHERE is_active = 1 ORDER BY publish_time DESC",
        "BM_GetByURL": "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, "
                       "is_active FROM article WHERE url = 'article-500' LIMIT 1",
    }
    rows = []
    for name, statement in statements.items():
        theirs = db.seconds_per_statement(databases[1000], statement)
        mine = ours.get(name)
        rows.append((name.removeprefix("BM_"), f"{mine * 1e6:,.0f} µs" if mine else "–",
                     f"{theirs * 1e6:,.0f} µs", ratio(mine, theirs) if mine else "–"))
    return rows


def mail_only():
    """bench/run.py mail: only the error-mail figures, printed."""
    serve, load = cores()
    work = Path(tempfile.mkdtemp(prefix="velnorik-bench."))
    db = MariaDB(work, load)
    notes = []
    try:
        database = db.create(20)
        slow_mail(notes, work, db, database, serve, load)
        mail_burst(notes, work, db, database, serve)
    finally:
        db.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join("- " + note for note in notes))


# What a browser sends with a page request (Chromium's fields): several are
# longer than a string's own buffer, which wrk's few are not.
BROWSER_HEADERS = (
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7",
    "Accept-Encoding: gzip, deflate, br, zstd",
    'sec-ch-ua: "Chromium";v="131", "Not_A Brand";v="24"',
    "sec-ch-ua-platform: \"Linux\"",
    "Upgrade-Insecure-Requests: 1",
    "Sec-Fetch-Site: same-origin",
    "Sec-Fetch-Mode: navigate",
    "Sec-Fetch-Dest: document",
)


def allocations_per_request(work, db, database, serve, load, binary, root, paths):
    """Heap allocations per cached request for each of paths, counted by
    bench/malloc_count.cpp; the last figure is the first path's with a
    browser's header fields."""
    shim = ROOT / "build" / "release" / "bench" / "libmalloc_count.so"
    counts = work / f"mallocs-{secrets.token_hex(4)}"
    server = Server(work, db, database, serve, root=root, binary=binary,
                    environment={"LD_PRELOAD": str(shim), "MALLOC_COUNT_FILE": str(counts)})
    def count():
        counts.unlink(missing_ok=True)
        server.proc.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + 10
        while not counts.exists() or not counts.read_text().endswith("\n"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"no allocation count from {shim}")
            time.sleep(0.01)
        return int(counts.read_text())
    try:
        per_request = []
        for path, headers in [(path, ()) for path in paths] + [(paths[0], BROWSER_HEADERS)]:
            wrk(server.base + path, 64, load, headers)  # warm: caches filled, buffers grown
            before = count()
            result = wrk(server.base + path, 64, load, headers)
            per_request.append((count() - before) / result["requests"])
        return per_request
    finally:
        server.stop()


def frame_only():
    """bench/run.py frame: the cached pages beside nginx with and without its
    open-file cache, in turn round by round, and the server's CPU, allocations
    and idle memory; printed."""
    serve, load = cores()
    work = Path(tempfile.mkdtemp(prefix="velnorik-bench."))
    work.chmod(0o755)
    db = MariaDB(work, load)
    binaries = {"after": BIN}
    roots = {"after": ROOT}
    if os.environ.get("BENCH_BEFORE"):
        binaries = {"before": Path(os.environ["BENCH_BEFORE"]), **binaries}
        roots["before"] = Path(os.environ.get("BENCH_BEFORE_ROOT", ROOT))
    started = []
    rows = []
    try:
        database = db.create(20)
        servers = {name: Server(work, db, database, serve, root=roots[name], binary=b) for name, b in binaries.items()}
        started.extend(servers.values())
        pages = {path: get(servers["after"].base + path)[1] for path in PAGES}
        for name, server in servers.items():
            for path, body in pages.items():
                assert get(server.base + path)[1] == body, f"{name} serves other bytes for {path}"
        nginxes = {"nginx": Nginx(work / "plain", pages, serve),
                   "nginx open_file_cache": Nginx(work / "cached", pages, serve, file_cache=True)}
        started.extend(nginxes.values())
        for path in PAGES:
            runs = {name: [] for name in (*servers, *nginxes)}
            cpu = {name: [] for name in runs}
            for round_number in range(ROUNDS):
                # In turn forwards and backwards, so that no one always runs first.
                order = [*servers.items(), *nginxes.items()]
                for name, process in order if round_number % 2 == 0 else reversed(order):
                    before = process.cpu_split()
                    result = wrk(process.base + path, 64, load)
                    after = process.cpu_split()
                    cpu[name].append([(a - b) / max(1, result["requests"]) for a, b in zip(after, before)])
                    runs[name].append(result)
            plain, cached = (median(runs[n], "rps") for n in nginxes)
            plain_p99 = median(runs["nginx"], "p99")
            for name in (*servers, *nginxes):
                rps, p99 = median(runs[name], "rps"), median(runs[name], "p99")
                rows.append((f"`{path}`", name, f"{rps:,.0f}", ratio(rps, plain), ratio(rps, cached),
                             f"{p99:.2f}", ratio(p99, plain_p99),
                             f"{statistics.median(sum(c) for c in cpu[name]) * 1e6:.1f}",
                             f"{statistics.median(c[0] for c in cpu[name]) * 1e6:.1f}",
                             f"{statistics.median(c[1] for c in cpu[name]) * 1e6:.1f}"))
        for nginx in nginxes.values():
            nginx.stop()
        memory = []
        for name, server in servers.items():
            _, idle, _ = idle_memory(server, load)
            server.stop()
            mallocs = allocations_per_request(work, db, database, serve, load, binaries[name], roots[name], PAGES)
            memory.append((name, *(f"{m:.1f}" for m in mallocs), f"{idle / 1024:.2f}"))
    finally:
        for s in reversed(started):
            s.stop()
        db.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"cached pages, 64 connections, {ROUNDS} rounds of {DURATION}, medians\n")
    print("| page | serving | req/s | × nginx | × nginx open_file_cache | p99 ms | × nginx | CPU µs / req "
          "| of it user | of it kernel |")
    print("|---|---|" + "---:|" * 8)
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print("\n| binary | " + " | ".join(f"allocations / `{path}` request" for path in PAGES) +
          f" | allocations / `{PAGES[0]}` request with a browser's fields | idle KiB / conn |")
    print("|---|" + "---:|" * (len(PAGES) + 2))
    for row in memory:
        print("| " + " | ".join(row) + " |")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "frame":
        frame_only()
        return
    if len(sys.argv) > 1 and sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "mail":
        mail_only()
        return
    if not BIN.exists():
        sys.exit(f"{BIN} is missing: run make bench")
    limit = raise_open_files()
    serve, load = cores()
    work = Path(tempfile.mkdtemp(prefix="velnorik-bench."))
    work.chmod(0o755)  # nginx's workers run as an unprivileged user
    report = Report()
    notes = []
    started = []
    db = MariaDB(work, load)
    try:
        log("generating content")
        databases = {n: db.create(n) for n in SIZES}
        server = Server(work, db, databases[20], serve)
        started.append(server)
        startups = [server.startup]
        pages = {}
        for path in (*PAGES, SMALL_FILE):
            status, body = get(server.base + path)
            assert status == 200, f"{path} answered {status}"
            pages[path] = body
        nginx = Nginx(work, pages, serve)
        started.append(nginx)
        for path in pages:
            assert get(nginx.base + path)[1] == pages[path], f"nginx does not serve the same bytes for {path}"
        peak = side_by_side(report, "Cached public pages (every request rendered)", PAGES, server, nginx, pages, load)
        side_by_side(report, "The HTTP frame alone: a small static file", (SMALL_FILE,), server, nginx, pages, load)
        nginx.stop()

        log("10 000 idle connections")
        baseline, per_connection, idle_count = idle_memory(server, load)
        notes.append(f"resident memory: {baseline / 2**20:.1f} MiB before, {per_connection / 1024:.2f} KiB per "
                     f"idle keep-alive connection ({idle_count:,} held, each after one answered request for `/`); "
                     f"peak while serving the load above {peak / 2**20:.1f} MiB")
        log("capacity")
        target, held, still = capacity(server, load, limit)
        notes.append(f"capacity: {held:,} concurrent keep-alive connections held (asked for {target:,}"
                     + (f"; the open-file limit here is {limit:,} and cannot be raised, so "
                        f"{CAPACITY:,} is out of reach" if target < CAPACITY else "")
                     + f"); meanwhile {still}")
        server.stop()

        notes.extend(uncached(db, databases, work, serve, load))
        slow_mail(notes, work, db, databases[20], serve, load)
        mail_burst(notes, work, db, databases[20], serve)
        scaling(report, work, db, databases[20], serve, load)
        for _ in range(4):
            s = Server(work, db, databases[20], serve)
            startups.append(s.startup)
            s.stop()
        notes.append(f"start-up, exec to the first answered request: {ms(statistics.median(startups))} "
                     f"(median of {len(startups)})")
        log("repository against the mariadb client")
        db_rows = db_comparison(db, databases)
    finally:
        for s in reversed(started):
            s.stop()
        db.stop()
        shutil.rmtree(work, ignore_errors=True)

    report.bullets("Memory, capacity, uncached path, slow mail, start-up", notes)
    if db_rows and isinstance(db_rows[0], tuple):
        report.table("Repository calls over 1000 articles against the mariadb client (same statements)",
                     ("call", "repository", "mariadb client", "ratio"), db_rows)
    micro = os.environ.get("BENCH_MICRO")
    if micro and Path(micro).exists():
        report.text("### Micro-benchmarks (Google Benchmark)\n\n```\n" + Path(micro).read_text().strip() + "\n```")

    model = re.search(r"model name\s*:\s*(.*)", Path("/proc/cpuinfo").read_text()).group(1)
    nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    wrk_example = " ".join(shlex.quote(a) for a in wrk_command("URL", 256, load))
    head = "\n".join([
        f"## Recorded run: {datetime.datetime.now():%Y-%m-%d %H:%M}",
        "",
        f"Machine: {os.cpu_count()} cores ({model}). The server and nginx ({nginx_version}, access_log off, "
        f"{len(serve)} workers) are pinned to cores {cpu_list(serve)}; wrk and MariaDB run on cores "
        f"{cpu_list(load)}. {ROUNDS} rounds of {DURATION} per figure, the server and nginx alternating; medians.",
        "",
        "Commands: `make bench` (scripts/bench.sh, then bench/run.py); server: "
        f"`taskset -c {cpu_list(serve)} {BIN.relative_to(ROOT) if BIN.is_relative_to(ROOT) else BIN} "
        "-config bench.env` from cmd/app; "
        f"nginx: `taskset -c {cpu_list(serve)} nginx -c nginx.conf -g 'daemon off;'`; wrk: `{wrk_example}` "
        "(-c 64 or 256).",
    ])
    text = head + "\n\n" + "\n\n".join(report.sections) + "\n"
    print(text)
    readme = ROOT / "bench" / "README.md"
    previous = readme.read_text() if readme.exists() else "# Benchmarks\n\n"
    marker = "<!-- make bench writes below this line -->"
    readme.write_text(previous.split(marker)[0].rstrip() + "\n\n" + marker + "\n\n" + text)


if __name__ == "__main__":
    main()
