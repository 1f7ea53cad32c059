"""What hostile clients can make the server hold, measured against the real
binary: resident memory under trickled bodies, a new visitor's wait while idle
sockets fill the descriptor table, accept stalls while many connections are
open, and error mails caused by clients that send one byte and leave.

Runs against the database of the test environment (the VELNORIK_TEST_DB_*
and VELNORIK_BIN settings that scripts/test.sh exports); prints one line per
figure. The open-file limit of this process is raised to its hard limit,
which the server inherits; the visitor figure uses a server limited to half
of it, with more idle sockets than that.
"""

import resource
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from conftest import Database, Server, free_port  # noqa: E402
from test_errors import LoginController, authenticator  # noqa: E402
from test_public import add_article  # noqa: E402

GET = b"GET /article/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def resident_mib(server):
    for line in open(f"/proc/{server.proc.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def visit(server, timeout=30):
    """Seconds from connect to the end of one answered request; infinite
    when no answer came within timeout."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
            s.sendall(GET)
            if not s.recv(65536).startswith(b"HTTP/1.1 200"):
                return float("inf")
            while s.recv(65536):
                pass
    except OSError:
        return float("inf")
    return time.monotonic() - started


def open_idle(server, count):
    idle = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(30)
        try:
            s.connect(("127.0.0.1", server.port))
        except OSError:
            s.close()
            break
        idle.append(s)
    return idle


def close_all(sockets):
    for s in sockets:
        s.close()


def trickled_bodies(server, count=300):
    size = 4 * 1024 * 1024 - 50
    before = resident_mib(server)
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.sendall(b"GET /article/x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        try:
            s.sendall(b"a" * (size - 1))
        except OSError:
            pass
        held.append(s)
    after = resident_mib(server)
    refused = 0
    for s in held:
        s.settimeout(0.2)
        try:
            refused += s.recv(64).startswith(b"HTTP/1.1 503")
        except OSError:
            pass
    close_all(held)
    print(f"trickled bodies: {count} x 4 MiB, RSS {before:.0f} -> {after:.0f} MiB, {refused} answered 503")


def visitor_among_idle(server, files, count):
    idle = open_idle(server, count)
    waits = [visit(server) for _ in range(5)]
    print(f"new visitor with {len(idle)} idle sockets opened against a limit of {files} descriptors: "
          f"median {statistics.median(waits) * 1000:.0f} ms, max {max(waits) * 1000:.0f} ms (inf: none within 30 s)")
    close_all(idle)


def accept_stalls(server, count, seconds=12):
    idle = open_idle(server, count)
    waits = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        waits.append(visit(server))
        time.sleep(0.02)
    waits.sort()
    print(f"accept stalls with {len(idle)} open connections over {seconds} s: {len(waits)} visits, "
          f"p50 {waits[len(waits) // 2] * 1000:.1f} ms, p99 {waits[len(waits) * 99 // 100] * 1000:.1f} ms, "
          f"max {waits[-1] * 1000:.1f} ms")
    close_all(idle)


class Inbox:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        return "250 OK"


def one_byte_clients(db, work, count=3000):
    inbox = Inbox()
    controller = LoginController(inbox, hostname="127.0.0.1", port=free_port(), authenticator=authenticator,
                                 auth_require_tls=False, auth_exclude_mechanism=["PLAIN"])
    controller.start()
    server = Server(work, db, SMTP_HOST="127.0.0.1", SMTP_PORT=str(controller.port), SMTP_USER="blog@example.org",
                    SMTP_PASSWORD="mail-secret", ADMIN_EMAIL="owner@example.org")
    try:
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                s.sendall(b"G")
        time.sleep(5)  # mails still under way
        print(f"one-byte clients: {count} connections, {inbox.count} error mails")
    finally:
        server.stop()
        controller.stop()


def main():
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    db = Database()
    add_article(db, "x", title="Статья")
    work = Path(tempfile.mkdtemp(prefix="velnorik-resources-"))
    try:
        server = Server(work, db)
        trickled_bodies(server)
        accept_stalls(server, hard * 9 // 10)
        server.stop()
        limited = Server(work, db, files=hard // 2)
        visitor_among_idle(limited, hard // 2, hard // 2 + 2000)
        limited.stop()
        one_byte_clients(db, work)
    finally:
        db.drop()


if __name__ == "__main__":
    main()
