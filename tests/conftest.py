"""Fixtures for black-box tests: a fresh database per test module and the real
binary started against it on a free loopback port."""

import os
import secrets
import socket
import subprocess
import time
from pathlib import Path

import resource

import pymysql
import pytest

ROOT = Path(os.environ.get("VELNORIK_ROOT", Path(__file__).resolve().parent.parent))
APP_DIR = ROOT / "cmd" / "app"


def binary():
    path = os.environ.get("VELNORIK_BIN")
    if not path or not Path(path).exists():
        pytest.fail("VELNORIK_BIN must name the built server (run the tests through make test)")
    return path


def db_settings():
    try:
        return {
            "host": os.environ["VELNORIK_TEST_DB_HOST"],
            "port": int(os.environ["VELNORIK_TEST_DB_PORT"]),
            "user": os.environ["VELNORIK_TEST_DB_USER"],
            "password": os.environ["VELNORIK_TEST_DB_PASSWORD"],
        }
    except KeyError:
        pytest.fail("the VELNORIK_TEST_DB_* settings are missing (run the tests through make test)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Database:
    """A database of its own with the schema applied."""

    def __init__(self):
        self.settings = db_settings()
        self.name = "velnorik_bb_" + secrets.token_hex(4)
        admin = pymysql.connect(**self.settings, charset="utf8mb4", autocommit=True)
        with admin.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4")
        admin.close()
        self.conn = pymysql.connect(**self.settings, database=self.name, charset="utf8mb4", autocommit=True)
        schema = (ROOT / "db" / "schema.sql").read_text(encoding="utf-8")
        self.run_script(schema)

    def run_script(self, text):
        # The schema and demo files keep one statement per ";"-terminated block.
        with self.conn.cursor() as cur:
            statement = []
            for line in text.splitlines():
                if line.strip().startswith("--") and not statement:
                    continue
                statement.append(line)
                if line.rstrip().endswith(";"):
                    sql = "\n".join(statement).strip()
                    if sql and sql != ";":
                        cur.execute(sql)
                    statement = []

    def load_demo(self):
        """db/demo.sql through the mariadb client, which reads its multi-line texts as written."""
        s = self.settings
        with open(ROOT / "db" / "demo.sql", "rb") as demo:
            subprocess.run(["mariadb", "--no-defaults", "--protocol=tcp", "-h", s["host"], "-P", str(s["port"]),
                            "-u", s["user"], f"-p{s['password']}", "--default-character-set=utf8mb4", self.name],
                           stdin=demo, check=True, timeout=60)

    def query(self, sql, *params):
        with self.conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()

    def execute(self, sql, *params):
        with self.conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.lastrowid

    def clear(self):
        for table in ("article_tag", "article", "tag"):
            self.execute(f"DELETE FROM {table}")

    def drop(self):
        self.conn.close()
        admin = pymysql.connect(**self.settings, autocommit=True)
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{self.name}`")
        admin.close()


class Server:
    """The real binary, run from cmd/app with a configuration file of its own;
    files, when given, is the most descriptors it may hold (soft and hard)."""

    def __init__(self, tmp_path, db, cwd=APP_DIR, files=None, **settings):
        # A free port may be taken by another process's outgoing connection
        # before the server binds it: then the server is started on another.
        for attempt in range(5):
            try:
                self.start(tmp_path, db, cwd, files, settings)
                return
            except RuntimeError as failure:
                if attempt == 4 or "APP_PORT" in settings or "Address already in use" not in str(failure):
                    raise
                self.stderr.close()

    def start(self, tmp_path, db, cwd, files, settings):
        self.port = free_port()
        values = {
            "APP_PORT": str(self.port),
            "DB_HOST": db.settings["host"],
            "DB_PORT": str(db.settings["port"]),
            "DB_NAME": db.name,
            "DB_USER": db.settings["user"],
            "DB_PASSWORD": db.settings["password"],
            "STATIC_VERSION": "7",
            "ADMIN_USER": "admin",
            "ADMIN_PASSWORD": "s3cret",
        }
        values.update(settings)
        self.config = tmp_path / f"server-{self.port}.env"
        self.config.write_text("".join(f"{k}={v}\n" for k, v in values.items()), encoding="utf-8")
        self.stderr_path = tmp_path / f"server-{self.port}.stderr"
        self.stderr = open(self.stderr_path, "wb")
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None
        self.proc = subprocess.Popen([binary(), "-config", str(self.config)], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=self.stderr, preexec_fn=limit)
        self.wait_ready()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"server did not listen within {timeout}s: {self.log()}")

    def log(self):
        self.stderr.flush()
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


@pytest.fixture(scope="module")
def db():
    database = Database()
    yield database
    database.drop()


@pytest.fixture(scope="module")
def server_factory(db, tmp_path_factory):
    started = []

    def start(**settings):
        server = Server(tmp_path_factory.mktemp("server"), db, **settings)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
