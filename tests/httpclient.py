"""A small HTTP client for black-box tests: one request per connection, or raw bytes."""

import base64
import http.client
import socket
from dataclasses import dataclass, field


@dataclass
class Answer:
    status: int
    headers: list = field(default_factory=list)
    body: bytes = b""

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def headers_named(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def request(server, method, path, headers=None, body=None, auth=None, form=None, source=None, timeout=30):
    """One request; source is the loopback address to send from (127.0.0.1 unless given)."""
    headers = dict(headers or {})
    if auth:
        headers["Authorization"] = basic(*auth)
    if form is not None:
        from urllib.parse import urlencode
        body = urlencode(form, doseq=True).encode()
        headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
    if isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return Answer(resp.status, resp.getheaders(), data)
    finally:
        conn.close()


def raw(server, data, timeout=5.0, chunks=None, source=None):
    """Sends bytes as they stand and reads until the server closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        for piece in (chunks or [data]):
            s.sendall(piece)
        s.shutdown(socket.SHUT_WR)
        received = b""
        try:
            while True:
                block = s.recv(65536)
                if not block:
                    break
                received += block
        except socket.timeout:
            pass
        return received


def pipelined(server, method, paths, batch=200, timeout=30.0):
    """Sends one request per path over a single keep-alive connection, batch
    requests per write, and gives the status code of each answer in order."""
    statuses = []
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        buffer = bytearray()
        for start in range(0, len(paths), batch):
            chunk = paths[start:start + batch]
            s.sendall(b"".join(f"{method} {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for path in chunk))
            for _ in chunk:
                while (end := buffer.find(b"\r\n\r\n")) < 0:
                    buffer += _received(s)
                head = bytes(buffer[:end]).decode("latin-1").split("\r\n")
                statuses.append(int(head[0].split()[1]))
                length = 0 if method == "HEAD" else next(
                    int(line.split(":", 1)[1]) for line in head[1:] if line.lower().startswith("content-length:"))
                while len(buffer) < end + 4 + length:
                    buffer += _received(s)
                del buffer[:end + 4 + length]
    return statuses


def _received(s):
    block = s.recv(1 << 20)
    if not block:
        raise ConnectionError("the server closed the connection")
    return block
