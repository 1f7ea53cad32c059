"""The error page and the error mail, with the real binary and a real SMTP server (aiosmtpd)."""

import re
import socket
import time
from collections import Counter

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from conftest import free_port
from httpclient import raw, request


class Inbox:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 OK"

    def wait(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.messages) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.messages


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == b"blog@example.org" \
        and auth_data.password == b"mail-secret"
    return AuthResult(success=ok)


class LoginSMTP(SMTP):
    # The challenges most servers send; aiosmtpd's own are "User Name\0" and "Password\0".
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class LoginController(Controller):
    def factory(self):
        return LoginSMTP(self.handler, **self.SMTP_kwargs)


@pytest.fixture(scope="module")
def smtp():
    inbox = Inbox()
    controller = LoginController(inbox, hostname="127.0.0.1", port=free_port(), authenticator=authenticator,
                            auth_require_tls=False, auth_exclude_mechanism=["PLAIN"])
    controller.start()
    yield inbox, controller.port
    controller.stop()


@pytest.fixture
def start_mailing(db, server_factory, smtp):
    """Starts a server that mails to the test's SMTP server; it is stopped after the test, so
    that no mail of it arrives in the next test's inbox."""
    inbox, port = smtp
    inbox.messages.clear()
    started = []

    def start(**settings):
        server = server_factory(SMTP_HOST="127.0.0.1", SMTP_PORT=f" {port} ", SMTP_USER="blog@example.org",
                                SMTP_PASSWORD="mail-secret", ADMIN_EMAIL="owner@example.org", **settings)
        started.append(server)
        return server, inbox

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def mailing_server(start_mailing):
    return start_mailing()


def mail_text(content):
    head, _, body = content.partition(b"\r\n\r\n")
    return head.decode(), body.decode()


def bodies(inbox):
    return [mail_text(content)[1] for _, _, content in list(inbox.messages)]


LOG_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)")


def log_messages(server):
    lines = server.log().splitlines()
    assert all(LOG_LINE.fullmatch(line) for line in lines), lines
    return [LOG_LINE.fullmatch(line).group(1) for line in lines]


SUM = re.compile(r"и ещё (\d+) ошиб(?:ка|ки|ок)…((?:\r\nКод \d+: \d+)+)\r\n$")


def errors_told(texts):
    """By code, the errors that mails tell of: each mail's own error and those it sums up."""
    told = Counter()
    for text in texts:
        if own := re.match(r"Код: (\d+)\r\nТекст: ", text):
            told[int(own.group(1))] += 1
        if total := SUM.search(text):
            counts = re.findall(r"\r\nКод (\d+): (\d+)", total.group(2))
            assert sum(int(n) for _, n in counts) == int(total.group(1)), text
            for code, n in counts:
                told[int(code)] += int(n)
    return told


def test_not_found_shows_its_page_without_mail(mailing_server):
    server, inbox = mailing_server
    answer = request(server, "GET", "/no/such/page")
    assert answer.status == 404
    assert "Страница не найдена" in answer.text and "404" in answer.text
    time.sleep(0.3)
    assert inbox.messages == []


def test_method_not_allowed_is_mailed_with_its_own_code(mailing_server):
    server, inbox = mailing_server
    answer = request(server, "POST", "/", body=b"x")
    assert answer.status == 405
    assert answer.header("Allow") == "GET, HEAD"
    assert "Внутренняя ошибка" in answer.text
    (sender, recipients, content), = inbox.wait(1)
    assert sender == "blog@example.org" and recipients == ["owner@example.org"]
    head, body = mail_text(content)
    assert "To: owner@example.org\r\nFrom: blog@example.org\r\nSubject: Ошибка на сайте " in head
    assert 'Content-Type: text/plain; charset="UTF-8"' in head
    assert body == "Код: 405\r\nТекст: Method Not Allowed\r\n"


def test_an_oversized_body_is_mailed_as_413_and_the_connection_closed(mailing_server):
    server, inbox = mailing_server
    head = f"POST /admin HTTP/1.1\r\nHost: x\r\nContent-Length: {4 * 1024 * 1024 + 1}\r\n\r\n".encode()
    answer = raw(server, head)
    assert answer.startswith(b"HTTP/1.1 413")
    (_, _, content), = inbox.wait(1)
    assert mail_text(content)[1] == "Код: 413\r\nТекст: Request Entity Too Large\r\n"


def test_clients_that_leave_mid_request_cause_no_mail(mailing_server):
    server, inbox = mailing_server
    unfinished = [b"G", b"GET /article/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
                  b"GET / HTTP/1.1\r\nHost: x\r\nX-Half: "]
    for n in range(300):
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(unfinished[n % len(unfinished)])
    # One mailed error after them: its mail is the only one.
    request(server, "POST", "/")
    inbox.wait(1)
    time.sleep(0.3)
    (_, _, content), = inbox.messages
    assert mail_text(content)[1] == "Код: 405\r\nТекст: Method Not Allowed\r\n"


def test_a_database_failure_is_mailed_with_the_client_text(db, mailing_server):
    server, inbox = mailing_server
    db.execute("RENAME TABLE article TO article_away")
    try:
        answer = request(server, "GET", "/")
    finally:
        db.execute("RENAME TABLE article_away TO article")
    assert answer.status == 500
    (_, _, content), = inbox.wait(1)
    body = mail_text(content)[1]
    assert body.startswith("Код: 500\r\nТекст: ") and "article" in body


def test_a_burst_of_errors_gives_the_burst_of_mails_then_their_sum(start_mailing):
    server, inbox = start_mailing(MAIL_RATE="60/min burst 5")
    started = time.monotonic()
    for _ in range(30):
        assert request(server, "POST", "/").status == 405
    big_head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n"
    for _ in range(10):
        assert raw(server, big_head).startswith(b"HTTP/1.1 431")
    # Every error is told of once: five at once, the rest summed up as the limit allows.
    deadline = time.monotonic() + 30
    while errors_told(bodies(inbox)) != {405: 30, 431: 10} and time.monotonic() < deadline:
        time.sleep(0.05)
    elapsed = time.monotonic() - started
    texts = bodies(inbox)
    assert errors_told(texts) == {405: 30, 431: 10}, texts
    # Five tokens at the start and one a second after: never more mails than that.
    assert len(texts) <= 5 + int(elapsed) + 1, (len(texts), elapsed)
    sums = [SUM.search(text) for text in texts if SUM.search(text)]
    assert sums, texts
    assert any("\r\nКод 431: " in found.group(0) for found in sums), texts


def test_the_page_never_waits_for_a_mail_server_that_stays_silent(db, server_factory):
    with socket.socket() as silent:  # accepts connections (in its backlog) and never says a word
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        server = server_factory(SMTP_HOST="127.0.0.1", SMTP_PORT=str(silent.getsockname()[1]),
                                SMTP_USER="blog@example.org", SMTP_PASSWORD="x", ADMIN_EMAIL="owner@example.org")
        # A mail waits up to 30 s for the greeting; the answers must not.
        for _ in range(10):
            answer = request(server, "POST", "/", timeout=10)
            assert answer.status == 405 and "Внутренняя ошибка" in answer.text
        assert log_messages(server).count("error 405 POST /: Method Not Allowed") == 10
        server.stop()


def test_a_mail_server_that_is_down_is_logged_and_the_page_still_shown(db, server_factory):
    closed = free_port()
    server = server_factory(SMTP_HOST="127.0.0.1", SMTP_PORT=str(closed), SMTP_USER="blog@example.org",
                            SMTP_PASSWORD="x", ADMIN_EMAIL="owner@example.org")
    answer = request(server, "POST", "/", body=b"")
    assert answer.status == 405 and "Внутренняя ошибка" in answer.text
    deadline = time.monotonic() + 5
    while "refused" not in server.log().lower() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "refused" in server.log().lower()


def test_mail_off_sends_nothing_and_logs_the_error(db, server_factory):
    server = server_factory()
    assert request(server, "POST", "/").status == 405
    assert log_messages(server) == ["error 405 POST /: Method Not Allowed"]


@pytest.fixture(scope="module")
def quiet_server(db, server_factory):
    return server_factory()


def with_renamed_article_table(db, send):
    db.execute("RENAME TABLE article TO article_away")
    try:
        return send()
    finally:
        db.execute("RENAME TABLE article_away TO article")


OVER_4_MIB = f"POST /admin HTTP/1.1\r\nHost: x\r\nContent-Length: {4 * 1024 * 1024 + 1}\r\n\r\n".encode()
HEAD_OVER_4_KIB = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n"

# name, how to send (to the server; the database for a failure), the status, the page's title, the log line
ERROR_PAGES = [
    ("not found", lambda s, db: request(s, "GET", "/no/such/page"), 404, "Страница не найдена", None),
    ("method not allowed", lambda s, db: request(s, "POST", "/"), 405, "Внутренняя ошибка",
     r"error 405 POST /: Method Not Allowed"),
    ("no Host", lambda s, db: raw(s, b"GET /tag/x HTTP/1.1\r\n\r\n"), 400, "Внутренняя ошибка",
     r"error 400 GET /tag/x: Bad Request"),
    ("body too large", lambda s, db: raw(s, OVER_4_MIB), 413, "Внутренняя ошибка",
     r"error 413 (POST /admin|- -): Request Entity Too Large"),
    ("head too large", lambda s, db: raw(s, HEAD_OVER_4_KIB), 431, "Внутренняя ошибка",
     r"error 431 - -: Request Header Fields Too Large"),
    ("unknown body type", lambda s, db: request(s, "POST", "/admin/tag/add", auth=("admin", "s3cret"),
                                                 headers={"Content-Type": "application/x-what"}, body=b"tag=T"),
     422, "Внутренняя ошибка", r"error 422 POST /admin/tag/add: Unprocessable Entity"),
    ("database failure", lambda s, db: with_renamed_article_table(db, lambda: request(s, "GET", "/")), 500,
     "Внутренняя ошибка", r"error 500 GET /: .*article.*"),
]


def status_and_body(answer):
    if isinstance(answer, bytes):
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head[9:12]), body.decode()
    return answer.status, answer.text


@pytest.mark.parametrize("send, status, title, line", [case[1:] for case in ERROR_PAGES],
                         ids=[case[0] for case in ERROR_PAGES])
def test_the_error_page_has_the_errors_status_and_every_error_but_not_found_one_log_line(
        db, quiet_server, send, status, title, line):
    before = len(log_messages(quiet_server))
    got_status, page = status_and_body(send(quiet_server, db))
    assert got_status == status
    assert f"<title>{title}" in page or title in page
    assert ("404" if status == 404 else "500") in page  # the page's own code is unchanged
    new = log_messages(quiet_server)[before:]
    if line is None:
        assert new == []
    else:
        assert len(new) == 1 and re.fullmatch(line, new[0]), new
