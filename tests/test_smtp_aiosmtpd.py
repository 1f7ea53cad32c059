"""The mail sender against a real SMTP server (aiosmtpd) on loopback.

The mailer's unit-test binary carries a test that sends one mail with the
settings of VELNORIK_TEST_SMTP_*; these tests start the server, run that test
and look at what the server received.
"""

import os
import pathlib
import ssl
import subprocess

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from conftest import free_port

ROOT = pathlib.Path(os.environ.get("VELNORIK_ROOT", pathlib.Path(__file__).resolve().parent.parent))
PRESET = os.environ.get("VELNORIK_PRESET", "release")
MAILER_TEST = ROOT / "build" / PRESET / "internal/services/mailer/internal_services_mailer_test"
MAKE_CERTS = ROOT / "platform/smtp/testing/make_test_certs.sh"

USER = "blog@example.org"
PASSWORD = "s3cret pass"
RECIPIENT = "admin@example.org"
SUBJECT = "Ошибка на сайте morvalin.ru"
TEXT = "Код: 500\r\nТекст: first line\n.dotted line"
# What the server must have received: our header, the text with its bare line
# feed turned into CRLF and the dot of ".dotted" as it was.
EXPECTED_CONTENT = (
    f"To: {RECIPIENT}\r\nFrom: {USER}\r\nSubject: {SUBJECT}\r\n"
    'Content-Type: text/plain; charset="UTF-8"\r\n\r\n'
    "Код: 500\r\nТекст: first line\r\n.dotted line\r\n"
).encode()


class Recorder:
    def __init__(self):
        self.logins = []
        self.mails = []

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        assert isinstance(auth_data, LoginPassword)
        self.logins.append((mechanism, auth_data.login.decode(), auth_data.password.decode(), session.ssl is not None))
        ok = auth_data.login.decode() == USER and auth_data.password.decode() == PASSWORD
        return AuthResult(success=ok, handled=False)

    async def handle_DATA(self, server, session, envelope):
        self.mails.append(
            {
                "from": envelope.mail_from,
                "options": envelope.mail_options,
                "to": envelope.rcpt_tos,
                "content": envelope.original_content,
                "tls": session.ssl is not None,
            }
        )
        return "250 OK"


class UsualChallenges(SMTP):
    """The LOGIN challenges most servers send ("Username:", "Password:")."""

    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class Server(Controller):
    def __init__(self, *args, smtp_class=UsualChallenges, **kwargs):
        self.smtp_class = smtp_class
        super().__init__(*args, **kwargs)

    def factory(self):
        return self.smtp_class(self.handler, **self.SMTP_kwargs)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    directory = tmp_path_factory.mktemp("smtp-certs")
    subprocess.run([str(MAKE_CERTS), str(directory)], check=True)
    return directory


@pytest.fixture
def recorder():
    return Recorder()


def start(recorder, **smtp_parameters):
    server = Server(
        recorder,
        hostname="127.0.0.1",
        port=free_port(),
        authenticator=recorder.authenticate,
        **smtp_parameters,
    )
    server.start()
    return server


def send(host, port, password=PASSWORD, expect_error="", ca_file=None):
    if not MAILER_TEST.exists():
        pytest.fail(f"{MAILER_TEST} is not built")
    env = dict(
        os.environ,
        VELNORIK_TEST_SMTP_HOST=host,
        VELNORIK_TEST_SMTP_PORT=f" {port} ",
        VELNORIK_TEST_SMTP_USER=USER,
        VELNORIK_TEST_SMTP_PASSWORD=password,
        VELNORIK_TEST_SMTP_RECIPIENT=RECIPIENT,
        VELNORIK_TEST_SMTP_SUBJECT=SUBJECT,
        VELNORIK_TEST_SMTP_TEXT=TEXT,
        VELNORIK_TEST_SMTP_EXPECT_ERROR=expect_error,
    )
    if ca_file is not None:
        env["SSL_CERT_FILE"] = str(ca_file)
    run = subprocess.run(
        [str(MAILER_TEST), "--gtest_filter=MailerDelivery.*"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "[  PASSED  ] 1 test." in run.stdout and "SKIPPED" not in run.stdout, run.stdout


def test_login_without_tls_to_the_local_machine(recorder):
    server = start(recorder, auth_require_tls=False)
    try:
        send("127.0.0.1", server.port)
    finally:
        server.stop()
    assert recorder.logins == [("LOGIN", USER, PASSWORD, False)]
    assert recorder.mails == [
        {
            "from": USER,
            "options": ["BODY=8BITMIME", "SMTPUTF8"],
            "to": [RECIPIENT],
            "content": EXPECTED_CONTENT,
            "tls": False,
        }
    ]


def test_starttls_before_login(recorder, certificates):
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(certificates / "server.pem", certificates / "server.key")
    server = start(recorder, tls_context=tls, require_starttls=True, auth_require_tls=True)
    try:
        send("localhost", server.port, ca_file=certificates / "ca.pem")
    finally:
        server.stop()
    assert recorder.logins == [("LOGIN", USER, PASSWORD, True)]
    assert [(m["content"], m["tls"]) for m in recorder.mails] == [(EXPECTED_CONTENT, True)]


def test_untrusted_certificate_fails_before_credentials(recorder, certificates):
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(certificates / "server.pem", certificates / "server.key")
    server = start(recorder, tls_context=tls, require_starttls=True, auth_require_tls=True)
    empty_trust_store = certificates / "empty.pem"
    empty_trust_store.write_text("")
    try:
        send("localhost", server.port, ca_file=empty_trust_store, expect_error="certificate verification failed")
    finally:
        server.stop()
    assert recorder.logins == []
    assert recorder.mails == []


def test_refused_password_carries_the_servers_reply(recorder):
    server = start(recorder, auth_require_tls=False)
    try:
        send("127.0.0.1", server.port, password="wrong", expect_error="535 5.7.8 Authentication credentials invalid")
    finally:
        server.stop()
    assert recorder.mails == []


def test_remote_host_without_tls_gets_no_credentials(recorder):
    server = start(recorder, auth_require_tls=False)
    try:
        # 127.1 is the loopback address under a name that is not the local machine's.
        send("127.1", server.port, expect_error="unencrypted connection")
    finally:
        server.stop()
    assert recorder.logins == []
    assert recorder.mails == []


def test_aiosmtpd_default_challenge_is_not_understood(recorder):
    # aiosmtpd asks "User Name\0" rather than "Username:"; the authenticator
    # answers only user name and password challenges it recognises.
    server = start(recorder, auth_require_tls=False, smtp_class=SMTP)
    try:
        send("127.0.0.1", server.port, expect_error="unexpected server challenge: user name")
    finally:
        server.stop()
    assert recorder.mails == []
