"""The error page and the error mail, with the real binary and a real SMTP server (aiosmtpd)."""

import socket
import time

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
def mailing_server(db, server_factory, smtp):
    inbox, port = smtp
    inbox.messages.clear()
    server = server_factory(SMTP_HOST="127.0.0.1", SMTP_PORT=f" {port} ", SMTP_USER="blog@example.org",
                            SMTP_PASSWORD="mail-secret", ADMIN_EMAIL="owner@example.org")
    return server, inbox


def mail_text(content):
    head, _, body = content.partition(b"\r\n\r\n")
    return head.decode(), body.decode()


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
    assert answer.status == 500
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
    assert answer.startswith(b"HTTP/1.1 500")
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


def test_a_mail_server_that_is_down_is_logged_and_the_page_still_shown(db, server_factory):
    closed = free_port()
    server = server_factory(SMTP_HOST="127.0.0.1", SMTP_PORT=str(closed), SMTP_USER="blog@example.org",
                            SMTP_PASSWORD="x", ADMIN_EMAIL="owner@example.org")
    answer = request(server, "POST", "/", body=b"")
    assert answer.status == 500 and "Внутренняя ошибка" in answer.text
    deadline = time.monotonic() + 5
    while "refused" not in server.log().lower() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "refused" in server.log().lower()


def test_mail_off_sends_nothing(db, server_factory):
    server = server_factory()
    assert request(server, "POST", "/").status == 500
    assert server.log() == ""
