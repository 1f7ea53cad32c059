"""Request reading and dispatch of the real binary over real sockets."""

import socket

import pytest

from httpclient import raw, request


@pytest.fixture(scope="module")
def server(db, server_factory):
    return server_factory()


@pytest.mark.parametrize("request_line", [b"PROPFIND / HTTP/1.1", b"get / HTTP/1.1"])
def test_unknown_methods_get_400_without_the_error_page(server, request_line):
    answer = raw(server, request_line + b"\r\nHost: x\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400")
    assert answer.endswith(b"\r\n\r\nInvalid http method")


def test_routing_answers(server):
    assert request(server, "GET", "/nowhere").status == 404
    not_allowed = request(server, "DELETE", "/tag/php")
    assert not_allowed.status == 405 and not_allowed.header("Allow") == "GET, HEAD"
    assert request(server, "OPTIONS", "/anything").status == 204


@pytest.mark.parametrize("data, status", [
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n", b"431"),  # through the error page
    (b"GARBAGE\r\n\r\n", b"400"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", b"400"),
    (b"GET / HTTP/1.1\r\n\r\n", b"400"),  # no Host
    (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", b"400"),
])
def test_unreadable_requests_get_the_error_page_and_a_close(server, data, status):
    answer = raw(server, data)
    assert answer.startswith(b"HTTP/1.1 " + status)
    assert b"Connection: close" in answer or answer.count(b"HTTP/1.1") == 1
    assert request(server, "GET", "/nowhere").status == 404  # still serving


def test_a_smuggled_request_is_never_served(server):
    smuggled = (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                b"GET /article/secret HTTP/1.1\r\nHost: x\r\n\r\n")
    answer = raw(server, smuggled)
    assert answer.count(b"HTTP/1.1 ") == 1


def test_keep_alive_and_pipelining(server):
    many = b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" * 50 + b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    answer = raw(server, many, timeout=10)
    assert answer.count(b"HTTP/1.1 404") == 51
