"""Hostile input against the real binary over real sockets: request smuggling,
oversized and endless requests, slow clients, connection floods, path tricks,
broken credentials and broken bodies. Every answer must be sound, quick, and
leave the server serving everyone else."""

import base64
import json
import random
import resource
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from httpclient import basic, raw, request
from test_public import add_article

AUTH = ("admin", "s3cret")
CREDENTIALS = basic(*AUTH)
# What a second request smuggled behind the first would fetch.
SMUGGLED = b"GET /article/x HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture(scope="module")
def server(db, server_factory):
    db.clear()
    add_article(db, "x", title="Tайная статья")
    return server_factory()


@pytest.fixture(autouse=True)
def alive_after(request):
    """After each test the process is alive and a normal page still comes."""
    yield
    if "server" not in request.fixturenames:
        return
    srv = request.getfixturevalue("server")
    assert srv.proc.poll() is None, srv.log()
    assert healthy(srv)


def healthy(server, timeout=5):
    answer = plain_get(server, "/article/x", timeout=timeout)
    return answer.startswith(b"HTTP/1.1 200") and "Tайная статья".encode() in answer


def plain_get(server, path, timeout=5, headers=b""):
    return raw(server, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + headers
               + b"Connection: close\r\n\r\n", timeout=timeout)


def responses(data):
    return data.count(b"HTTP/1.1 ")


def refused_or_closed(answer, status=None):
    """A refusal of the request: the error page with the error's own client-error status (the one given, or any
    4xx), then a close; or just a close."""
    if answer == b"":
        return True
    shown = answer[9:12]
    return (shown == status if status else shown.startswith(b"4")) and b"Connection: close" in answer


# --- request smuggling -------------------------------------------------------

SMUGGLING = {
    "CL.TE": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "TE.CL": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n",
    "TE.TE xchunked": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
    "TE.TE chunked, identity": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    "TE.TE identity, chunked twice": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "TE.TE leading space": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  chunked \r\n Content-Length: 4\r\n\r\n",
    "TE.TE tab": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\tchunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
    "TE.TE space before colon": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
    "TE.TE line folding with CL": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding:\r\n"
                                   b" chunked\r\n\r\n0\r\n\r\n",
    "TE.TE CHUNKED upper case with CL": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                        b"Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
    "CL.CL differing": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 40\r\n\r\n",
    "CL list": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 40\r\n\r\n",
    "CL signed": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n",
    "CL hex": b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x0\r\n\r\n",
    "HTTP/1.0 chunked": b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "bare LF in chunk size": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\n\r\n",
    "chunk size overflow": b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"10000000000000000\r\n",
    "two hosts": b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    "a list of hosts": b"GET / HTTP/1.1\r\nHost: x, y\r\n\r\n",
    "HTTP/1.2": b"GET / HTTP/1.2\r\nHost: x\r\n\r\n",
    "NUL in header": b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n",
}


@pytest.mark.parametrize("shape", SMUGGLING.values(), ids=SMUGGLING.keys())
def test_ambiguous_framing_is_refused_and_nothing_behind_it_is_served(server, shape):
    answer = raw(server, shape + SMUGGLED)
    assert refused_or_closed(answer), answer[:200]
    assert responses(answer) <= 1
    assert "Tайная статья".encode() not in answer


def test_a_well_framed_chunked_body_is_read_and_the_next_request_served(server):
    # The control: the same bytes with honest framing give two answers. The
    # first goes to a route, since a body for a path without one is not read.
    honest = (b"GET /article/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
              + SMUGGLED.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    answer = raw(server, honest)
    assert responses(answer) == 2 and "Tайная статья".encode() in answer


# --- oversized and endless requests ------------------------------------------

def test_oversized_headers_get_the_error_page_and_a_close(server):
    many = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: %s\r\n" % (i, b"v" * 60) for i in range(200)) + b"\r\n"
    answer = raw(server, many + SMUGGLED)
    assert refused_or_closed(answer, b"431") and responses(answer) <= 1


@pytest.mark.parametrize("target_size", [100, 2000, 4100])
def test_a_head_past_4096_bytes_is_refused_whatever_its_split(server, target_size):
    target = b"/article/x?" + b"q" * target_size
    head = b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (4200 - target_size) + b"\r\n\r\n"
    answer = raw(server, head + SMUGGLED)
    assert refused_or_closed(answer, b"431") and responses(answer) <= 1
    assert "Tайная статья".encode() not in answer


def test_an_absolute_form_target_is_routed_by_its_path(server):
    answer = raw(server, b"GET http://x/article/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200") and "Tайная статья".encode() in answer


def test_an_endless_header_line_is_cut_off(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Endless: ")
        sent = 0
        try:
            while sent < 64 * 1024 * 1024:
                s.sendall(b"a" * 65536)
                sent += 65536
        except OSError:
            pass  # the server stopped reading and closed
        assert sent < 64 * 1024 * 1024, "the server kept reading an endless header"
        answer = read_all(s)
    assert refused_or_closed(answer, b"431")


def read_all(s):
    received = b""
    try:
        while block := s.recv(65536):
            received += block
    except OSError:
        pass
    return received


def test_a_body_over_4_mib_by_content_length_is_refused_before_it_is_read(server):
    head = b"POST /admin/tag/add HTTP/1.1\r\nHost: x\r\nAuthorization: " + CREDENTIALS.encode() \
        + b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 4194305\r\n\r\n"
    answer = raw(server, head)
    assert refused_or_closed(answer, b"413") and answer.startswith(b"HTTP/1.1 413")


def test_a_body_over_4_mib_by_chunks_is_cut_off(server):
    head = b"POST /admin/tag/add HTTP/1.1\r\nHost: x\r\nAuthorization: " + CREDENTIALS.encode() \
        + b"\r\nTransfer-Encoding: chunked\r\n\r\n"
    chunk = b"10000\r\n" + b"a" * 0x10000 + b"\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(head)
        sent = 0
        try:
            while sent < 16 * 1024 * 1024:
                s.sendall(chunk)
                sent += 0x10000
        except OSError:
            pass
        answer = read_all(s)
    assert answer.startswith(b"HTTP/1.1 413") and b"Connection: close" in answer


# --- slow clients, idle connections, floods -----------------------------------

def timed_get(server, path="/article/x", timeout=5):
    started = time.monotonic()
    answer = plain_get(server, path, timeout=timeout)
    return answer, time.monotonic() - started


@pytest.mark.skipif(shutil.which("slowhttptest") is None, reason="slowhttptest is not installed")
@pytest.mark.parametrize("mode", ["-H", "-B"], ids=["slow headers", "slow bodies"])
def test_slow_clients_do_not_hold_up_a_normal_one(server, tmp_path, mode):
    attack = subprocess.Popen(
        ["slowhttptest", mode, "-c", "400", "-r", "200", "-i", "2", "-l", "12", "-s", "8192", "-t", "POST",
         "-u", f"http://127.0.0.1:{server.port}/admin/tag/add", "-p", "3", "-o", str(tmp_path / "slow")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)  # let the slow connections pile up
        for _ in range(10):
            answer, _took = timed_get(server)
            assert answer.startswith(b"HTTP/1.1 200")
            time.sleep(0.5)
    finally:
        attack.terminate()
        try:
            attack.wait(timeout=10)
        except subprocess.TimeoutExpired:
            attack.kill()
            attack.wait()


def test_a_python_slowloris_does_not_hold_up_a_normal_one(server):
    sockets = []
    try:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            sockets.append(s)
        for round_ in range(5):
            for s in sockets:
                try:
                    s.sendall(b"X-Slow-%d: a\r\n" % round_)
                except OSError:
                    pass
            answer, _took = timed_get(server)
            assert answer.startswith(b"HTTP/1.1 200")
            time.sleep(0.2)
    finally:
        for s in sockets:
            s.close()


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 20000)
    if want < 10500:
        pytest.skip(f"the descriptor limit {hard} is too low for 10 000 connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_ten_thousand_idle_connections_leave_room_for_a_normal_request(db, server_factory, many_files):
    # Started after the limit was raised, so the server inherits room for them.
    crowded = server_factory()
    idle = []
    try:
        for _ in range(10000):
            s = socket.socket()
            s.setblocking(True)
            s.settimeout(10)
            s.connect(("127.0.0.1", crowded.port))
            idle.append(s)
        answer, _took = timed_get(crowded, timeout=10)
        assert answer.startswith(b"HTTP/1.1 200")
        # The idle ones are still open and still served when they speak.
        idle[0].sendall(b"GET /article/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert read_all(idle[0]).startswith(b"HTTP/1.1 200")
        assert crowded.proc.poll() is None
    finally:
        for s in idle:
            s.close()
    assert healthy(crowded)


def test_a_connection_flood_leaves_the_server_serving(server):
    for n in range(2000):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        if n % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # reset
        s.close()
    answer, _took = timed_get(server)
    assert answer.startswith(b"HTTP/1.1 200")


def test_random_bytes_are_refused_or_closed(server):
    rng = random.Random(20240229)
    for _ in range(200):
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2048)))
        answer = raw(server, junk, timeout=5)
        assert answer == b"" or answer.startswith(b"HTTP/1.1 "), answer[:80]
        assert "Tайная статья".encode() not in answer


def test_a_tls_client_hello_on_the_http_port_fails_cleanly(server):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        with pytest.raises((ssl.SSLError, OSError)):
            with context.wrap_socket(s, server_hostname="localhost") as tls:
                tls.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")


# --- path tricks --------------------------------------------------------------

ADMIN_TRICKS = ["/Admin", "/ADMIN/tag", "//admin", "/%61dmin", "/admin;x", "/admin/..%2f", "/admin/%2e%2e/",
                "/admin/tag/", "/./admin", "/admin%2Ftag", "/admin/.", "/%2e/admin", "/admin//tag", "/admin\\tag",
                "/admin/metrics", "/admin/article/edit/1%00"]


@pytest.mark.parametrize("path", ADMIN_TRICKS)
def test_admin_path_tricks_need_credentials_or_are_not_found(server, path):
    answer = plain_get(server, path)
    status = answer[9:12]
    assert status in (b"400", b"401", b"404", b"500"), answer[:200]
    # Nothing of the administration shows without the login.
    assert b"/admin/article/add" not in answer and b"/admin/tag/add" not in answer
    assert b'"pid"' not in answer


def secrets_of_the_host(server):
    config = server.config.read_text(encoding="utf-8")
    password = "ADMIN_PASSWORD=s3cret"
    assert password in config
    return [password.encode(), b"root:x:0:0", b"DB_PASSWORD="]


STATIC_TRICKS = ["/css/../../config/.env", "/../config/.env", "/%2e%2e/config/.env", "/%2e%2e%2fconfig%2f.env",
                 "/css/%2e%2e/%2e%2e/config/.env", "/..%2f..%2f..%2fetc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                 "/....//....//etc/passwd", "/css/..%5c..%5cconfig/.env", "/%252e%252e/config/.env",
                 "//etc/passwd", "/./../../../../../../etc/passwd", "/css/%00../../config/.env",
                 "/..;/config/.env", "/%c0%ae%c0%ae/config/.env", "/web/../cmd/app/velnorik"]


@pytest.mark.parametrize("path", STATIC_TRICKS)
def test_static_paths_never_leave_the_web_root(server, path):
    for method in (b"GET", b"HEAD"):
        answer = raw(server, method + b" " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 "), answer[:80]
        for secret in secrets_of_the_host(server):
            assert secret not in answer
        assert b"\x7fELF" not in answer


def test_a_server_config_beside_the_root_is_never_served(server):
    # The configuration the tests gave this server lies outside web/; the
    # project's own config directory may hold a real one.
    root = server.config.parent
    for path in ["/../../config/.env", "/../../../" + root.name + "/" + server.config.name]:
        answer = plain_get(server, path)
        assert b"ADMIN_PASSWORD" not in answer and b"DB_PASSWORD" not in answer


# --- basic authentication -----------------------------------------------------

def b64(text):
    return base64.b64encode(text).decode()


AUTH_HEADERS = {
    "empty": "",
    "scheme only": "Basic",
    "scheme and space": "Basic ",
    "other scheme": "Bearer " + b64(b"admin:s3cret"),
    "no padding": "Basic " + b64(b"admin:s3cret1").rstrip("="),
    "bad base64": "Basic !!!!",
    "no colon": "Basic " + b64(b"admins3cret"),
    "empty user": "Basic " + b64(b":s3cret"),
    "wrong password": "Basic " + b64(b"admin:s3cret!"),
    "password prefix": "Basic " + b64(b"admin:s3cre"),
    "user case": "Basic " + b64(b"Admin:s3cret"),
    "NUL inside": "Basic " + b64(b"admin\x00:s3cret"),
    "huge": "Basic " + "A" * 3800,
    "invalid utf-8": "Basic " + b64(b"\xff\xfe:\xc3\x28"),
    "whitespace inside": "Basic YWRt aW46czNjcmV0",
    "double padding": "Basic " + b64(b"admin:s3cret") + "==",
}


@pytest.mark.parametrize("number, value", enumerate(AUTH_HEADERS.values()), ids=AUTH_HEADERS.keys())
def test_malformed_basic_auth_is_refused_with_the_challenge(server, number, value):
    # Each from an address of its own: an address that keeps failing is made to wait.
    answer = raw(server, b"GET /admin HTTP/1.1\r\nHost: x\r\nAuthorization: " + value.encode("latin-1")
                 + b"\r\nConnection: close\r\n\r\n", source=f"127.0.3.{number + 1}")
    assert answer.startswith(b"HTTP/1.1 401"), answer[:200]
    assert b"WWW-Authenticate: basic realm=Restricted" in answer


def test_two_authorization_headers_are_refused(server):
    answer = raw(server, b"GET /admin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic xx\r\nAuthorization: "
                 + CREDENTIALS.encode() + b"\r\n\r\n")
    assert not answer.startswith(b"HTTP/1.1 200")


# --- hostile bodies with valid credentials ------------------------------------

def million_keys():
    body = b"&".join(b"k%d=" % i for i in range(1_000_000))
    body = body[:4 * 1024 * 1024 - 64]
    return body[:body.rfind(b"&")] + b"&tag=T&url=million"


BODIES = {
    "invalid utf-8": ("application/x-www-form-urlencoded", b"tag=%ff%fe%c3%28&url=bad-utf8\xff\xfe"),
    "a million keys": ("application/x-www-form-urlencoded", million_keys()),
    "broken escapes": ("application/x-www-form-urlencoded", b"tag=%&url=%zz%4"),
    "broken multipart": ("multipart/form-data; boundary=b", b"--b\r\nContent-Disposition: form-data; name=\"tag\"\r\n"),
    "multipart without boundary": ("multipart/form-data", b"--b\r\n\r\n--b--"),
    "multipart huge part header": ("multipart/form-data; boundary=b",
                                   b"--b\r\nContent-Disposition: form-data; name=\"" + b"t" * 100000 + b"\"\r\n\r\nx\r\n--b--\r\n"),
    "deep json": ("application/json", b"[" * 200000 + b"]" * 200000),
    "deep json objects": ("application/json", b'{"a":' * 100000 + b"1" + b"}" * 100000),
    "json wrong types": ("application/json", b'{"tag": {"x": [1, 2]}, "url": 12e999}'),
    "xml entities": ("text/xml", b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">'
                                 b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">'
                                 b'<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]><TagForm><tag>&d;</tag><url>xml</url></TagForm>'),
    "xml external entity": ("text/xml", b'<?xml version="1.0"?><!DOCTYPE t [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                                        b'<TagForm><tag>&e;</tag><url>xxe</url></TagForm>'),
    "deep xml": ("text/xml", b"<a>" * 100000 + b"</a>" * 100000),
    "unknown content type": ("application/x-what", b"tag=T&url=u"),
}


@pytest.mark.parametrize("content_type, body", BODIES.values(), ids=BODIES.keys())
@pytest.mark.parametrize("path", ["/admin/tag/add", "/admin/article/add"])
def test_hostile_bodies_get_a_sound_answer(db, server, path, content_type, body):
    answer = request(server, "POST", path, headers={"Content-Type": content_type}, body=body, auth=AUTH)
    assert answer.status in (200, 302, 422, 500), answer.status
    assert b"root:x:0:0" not in answer.body
    for tag, in db.query("SELECT tag FROM tag"):
        assert "root:x:0:0" not in tag


# --- bounded resources --------------------------------------------------------

def resident_bytes(server):
    for line in open(f"/proc/{server.proc.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_a_refused_login_is_answered_from_the_head_without_the_body(server):
    # Only the head is sent: the refusal comes without waiting for 4 MiB.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"POST /admin/tag/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: 4194000\r\n\r\n")
        answer = read_all(s)
    assert answer.startswith(b"HTTP/1.1 401") and b"Connection: close" in answer


def test_trickled_bodies_hold_no_more_than_the_shared_budget(server):
    # Each connection sends all of a 4 MiB body but its last bytes and then
    # waits; without a shared budget every one of them would be held.
    size = 4 * 1024 * 1024 - 50
    before = resident_bytes(server)
    held, refused = [], 0
    try:
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.sendall(b"GET /article/x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
            try:
                s.sendall(b"a" * (size - 1))
            except OSError:
                pass
            held.append(s)
        grown = resident_bytes(server) - before
        for s in held:
            s.settimeout(0.2)
            try:
                refused += s.recv(64).startswith(b"HTTP/1.1 503")
            except OSError:
                pass
    finally:
        for s in held:
            s.close()
    assert grown < 100 * 1024 * 1024, grown
    assert refused >= 40


def test_idle_sockets_past_the_descriptor_limit_leave_room_for_a_visitor(db, server_factory):
    crowded = server_factory(files=512)
    idle = []
    try:
        for _ in range(700):
            s = socket.socket()
            s.settimeout(10)
            s.connect(("127.0.0.1", crowded.port))  # the kernel's backlog takes them beyond the limit
            idle.append(s)
        answer, _took = timed_get(crowded, timeout=10)
        assert answer.startswith(b"HTTP/1.1 200") and "Tайная статья".encode() in answer
    finally:
        for s in idle:
            s.close()
    assert crowded.proc.poll() is None


def test_a_silent_connection_is_closed_without_an_answer(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=40) as s:
        assert read_all(s) == b""


def test_the_metrics_count_the_servers_own_connections(server):
    idle = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(500)]
    try:
        answer = request(server, "GET", "/admin/metrics", headers={"Accept": "application/json"}, auth=AUTH)
        deadline = time.monotonic() + 10
        while answer.status == 200 and json.loads(answer.body)["pid"]["conns"] < 500 and time.monotonic() < deadline:
            time.sleep(0.5)  # the sampler's next round
            answer = request(server, "GET", "/admin/metrics", headers={"Accept": "application/json"}, auth=AUTH)
        figures = json.loads(answer.body)
        assert figures["pid"]["conns"] >= 500
        assert figures["os"]["conns"] >= figures["pid"]["conns"]
    finally:
        for s in idle:
            s.close()
