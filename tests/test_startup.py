"""Start-up of the real binary: the command line, the configuration file and
the database step, each failure ending the process with its exit status and
the one line it owes standard error."""

import re
import socket
import subprocess

import pytest

from conftest import APP_DIR, Database, Server, binary, db_settings, free_port
from httpclient import request

USAGE = ("Usage of {program}:\n"
         "  -config string\n"
         "    \tpath to .env config (default \"../../config/.env\")\n")

FATAL_LINE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.+)\n")


def run(*args, cwd=APP_DIR):
    program = binary()
    return subprocess.run([program, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60, text=True)


def fatal_message(result):
    """The message of the single stamped line that a fatal start-up writes."""
    assert result.returncode == 1, result.stderr
    line = FATAL_LINE.fullmatch(result.stderr)
    assert line, f"not one stamped log line: {result.stderr!r}"
    return line.group(1)


def write_config(tmp_path, **settings):
    path = tmp_path / "test.env"
    path.write_text("".join(f"{key}={value}\n" for key, value in settings.items()), encoding="utf-8")
    return str(path)


def database_config(tmp_path, **overrides):
    db = db_settings()
    settings = {
        "APP_PORT": str(free_port()),
        "DB_HOST": db["host"],
        "DB_PORT": str(db["port"]),
        "DB_NAME": "velnorik_startup",
        "DB_USER": db["user"],
        "DB_PASSWORD": db["password"],
        "ADMIN_USER": "admin",
        "ADMIN_PASSWORD": "s3cret",
    }
    settings.update(overrides)
    return write_config(tmp_path, **settings)


@pytest.mark.parametrize("option", ["-h", "-help", "--help", "--h"])
def test_help_prints_usage_and_exits_with_zero(option):
    result = run(option)
    assert result.returncode == 0
    assert result.stderr == USAGE.format(program=binary())
    assert result.stdout == ""


@pytest.mark.parametrize("args, problem", [
    (["-x"], "flag provided but not defined: -x"),
    (["--port=80"], "flag provided but not defined: -port"),
    (["-config"], "flag needs an argument: -config"),
    (["---config", "x"], "bad flag syntax: ---config"),
    (["-=x"], "bad flag syntax: -=x"),
])
def test_option_error_prints_problem_and_usage_and_exits_with_two(args, problem):
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr == problem + "\n" + USAGE.format(program=binary())


def test_missing_config_file_is_one_fatal_line_naming_the_path():
    result = run("-config", "/nonexistent/x.env")
    assert result.returncode == 1
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open /nonexistent/x.env: no such file or directory\n",
                        result.stderr), result.stderr


def test_default_config_path_is_relative_to_the_working_directory(tmp_path):
    workdir = tmp_path / "cmd" / "app"
    workdir.mkdir(parents=True)
    result = run(cwd=workdir)
    assert fatal_message(result) == "open ../../config/.env: no such file or directory"


def test_too_long_line_fails_the_start(tmp_path):
    config = tmp_path / "long.env"
    config.write_text("DB_HOST=127.0.0.1\nDB_NAME=" + "x" * 65536 + "\n", encoding="utf-8")
    assert "too long" in fatal_message(run("-config=" + str(config)))


def test_database_that_does_not_answer_fails_the_start(tmp_path):
    closed_port = free_port()  # nothing listens there once the probe socket is closed
    message = fatal_message(run("-config", database_config(tmp_path, DB_PORT=str(closed_port))))
    assert "connect" in message.lower(), message
    assert str(closed_port) in message or "127.0.0.1" in message, message


@pytest.mark.parametrize("value", ["0", "30s", "-1", "3601", "1.5"])
def test_a_database_timeout_that_is_no_number_of_seconds_fails_the_start(tmp_path, value):
    message = fatal_message(run("-config", database_config(tmp_path, DB_TIMEOUT=value)))
    assert message == f'db: DB_TIMEOUT must be a number of seconds from 1 to 3600, not "{value}"', message


def test_wrong_database_password_fails_with_the_servers_text(tmp_path):
    message = fatal_message(run("-config", database_config(tmp_path, DB_PASSWORD="wrong-password")))
    assert "Access denied" in message, message


def test_starts_with_mail_off_and_listens_on_the_configured_port(server_factory):
    server = server_factory(SMTP_HOST="", SMTP_PORT="", SMTP_USER="", SMTP_PASSWORD="")
    assert server.proc.poll() is None
    assert FATAL_LINE.search(server.log()) is None, server.log()


def test_taken_port_fails_the_start(tmp_path, db):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run("-config", database_config(tmp_path, APP_PORT=str(port), DB_NAME=db.name))
    message = fatal_message(result)
    assert f":{port}" in message, message


@pytest.mark.parametrize("settings, message", [
    ({"CACHE_SYNC_INTERVAL_MS": "9"},
     'cache sync: CACHE_SYNC_INTERVAL_MS must be a number of milliseconds from 10 to 3600000, not "9"'),
    ({"CACHE_SYNC_INTERVAL_MS": "1s"},
     'cache sync: CACHE_SYNC_INTERVAL_MS must be a number of milliseconds from 10 to 3600000, not "1s"'),
    ({"DB_HOST": "127.0.0.1,"},
     'db: DB_HOST entry "" must be host or host:port with a port from 1 to 65535'),
    ({"DB_HOST": "127.0.0.1:99999,127.0.0.1"},
     'db: DB_HOST entry "127.0.0.1:99999" must be host or host:port with a port from 1 to 65535'),
])
def test_a_bad_cluster_setting_fails_the_start(tmp_path, db, settings, message):
    assert fatal_message(run("-config", database_config(tmp_path, DB_NAME=db.name, **settings))) == message


def test_a_database_without_the_cache_generation_table_serves_one_instance_alone(tmp_path):
    older = Database()
    try:
        older.execute("DROP TABLE cache_generation")
        server = Server(tmp_path, older)
        try:
            saved = request(server, "POST", "/admin/tag/add", auth=("admin", "s3cret"),
                            form={"tag": "Старая схема", "url": "old-schema"})
            assert saved.status == 302
            assert older.query("SELECT url FROM tag") == (("old-schema",),)
            assert request(server, "GET", "/tag/old-schema").status == 200
            lines = FATAL_LINE.findall(server.log())
            assert lines == ["cache sync: the database has no cache_generation table; this instance's page cache "
                             "follows its own saves alone"], server.log()
        finally:
            server.stop()
    finally:
        older.drop()


@pytest.mark.parametrize("rate", ["20", "20/minute", "0/min", "20/min burst 0", "20 a minute", "-1/s",
                                  "20/min burst 99999"])
def test_a_bad_mail_rate_stops_the_start_with_one_line(tmp_path, db, rate):
    message = fatal_message(run("-config", database_config(tmp_path, DB_NAME=db.name, MAIL_RATE=rate)))
    assert message.startswith(f'MAIL_RATE "{rate}" is not a mail rate'), message


def test_a_value_cut_at_a_second_equals_is_reported_by_its_key_only(server_factory):
    server = server_factory(ADMIN_PASSWORD="Tr0ub4dor=3xyz")
    log = server.log()
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d configuration: the value of ADMIN_PASSWORD holds a second "
                        r'"="; only the part before it is used\n', log), log
    assert "Tr0ub4dor" not in log and "3xyz" not in log
    # The file format stays as it is: the value is what stands before the second "=".
    assert request(server, "GET", "/admin", auth=("admin", "Tr0ub4dor")).status == 200


@pytest.mark.parametrize("value", ["0", "-5", "abc", "64MB", "1048577"])
def test_a_bad_cache_budget_fails_the_start_naming_the_key(tmp_path, value):
    message = fatal_message(run("-config", database_config(tmp_path, CACHE_MAX_MB=value)))
    assert message == f'cache: CACHE_MAX_MB must be a whole number of MiB from 1 to 1048576, not "{value}"', message
