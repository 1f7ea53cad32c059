"""Image uploads of the editor against the real binary: what is stored, under
which name, how it is served, and what never appears on disk."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import threading
import zlib
from pathlib import Path

import pytest

from httpclient import basic, request
from test_startup import database_config, fatal_message, run

AUTH = ("admin", "s3cret")
MiB = 1024 * 1024
STORED_NAME = re.compile(r"/uploads/(\d{4})/(\d\d)/([0-9a-f]{32})\.(png|jpg|webp|gif)")
NOT_AN_IMAGE = "Можно загрузить только картинку PNG, JPEG, WebP или GIF"
TOO_LARGE = "Файл больше 4 МиБ: выберите картинку поменьше"
NO_FILE = "Выберите один файл для загрузки"


def png(width=1, height=1):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"
GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
WEBP = b"RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00/\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00"
SVG = b'<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><rect width="1" height="1"/></svg>'


def multipart(parts, boundary="----velnorik-test"):
    """parts: (name, filename or None, content type or None, bytes)."""
    body = b""
    for name, filename, content_type, data in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename is not None else "")
        body += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n".encode()
        if content_type:
            body += f"Content-Type: {content_type}\r\n".encode()
        body += b"\r\n" + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


def upload(server, data, filename="picture.png", content_type="image/png", auth=AUTH, headers=None):
    form_type, body = multipart([("file", filename, content_type, data)])
    return request(server, "POST", "/admin/upload", headers={"Content-Type": form_type, **(headers or {})},
                   body=body, auth=auth)


def stored_files(root):
    return sorted(p for p in Path(root).rglob("*") if p.is_file())


@pytest.fixture(scope="module")
def shared(db, server_factory, tmp_path_factory):
    """One server for the module, so that few ports are taken; its upload
    directory is emptied before each test."""
    root = tmp_path_factory.mktemp("uploads")
    return server_factory(UPLOAD_DIR=str(root)), root


@pytest.fixture
def uploads(shared):
    root = shared[1]
    for child in root.iterdir():
        shutil.rmtree(child) if child.is_dir() else child.unlink()
    return root


@pytest.fixture
def server(shared, uploads):
    return shared[0]


@pytest.mark.parametrize("data, filename, declared, extension", [
    (png(), "picture.png", "image/png", "png"),
    (JPEG, "photo.jpeg", "image/jpeg", "jpg"),
    (GIF, "anim.gif", "image/gif", "gif"),
    (WEBP, "modern.webp", "image/webp", "webp"),
    # The declared type and the name lie; the bytes decide.
    (png(), "page.html", "text/html", "png"),
    (JPEG, "script.js", "application/javascript", "jpg"),
    (GIF, "noextension", None, "gif"),
])
def test_an_image_is_stored_by_its_bytes_and_served_as_what_it_is(server, uploads, data, filename, declared,
                                                                   extension):
    answer = upload(server, data, filename, declared)
    assert answer.status == 201, answer.text
    assert answer.header("Content-Type") == "application/json; charset=utf-8"
    url = json.loads(answer.text)["url"]
    match = STORED_NAME.fullmatch(url)
    assert match and match.group(4) == extension, url
    assert (uploads / url.removeprefix("/uploads/")).read_bytes() == data
    assert stored_files(uploads) == [uploads / url.removeprefix("/uploads/")]

    served = request(server, "GET", url)
    assert served.status == 200
    assert served.body == data
    assert served.header("Content-Type") == {"png": "image/png", "jpg": "image/jpeg", "gif": "image/gif",
                                             "webp": "image/webp"}[extension]
    assert served.header("X-Content-Type-Options") == "nosniff"


@pytest.mark.parametrize("parts, status, message", [
    ([("file", "drawing.svg", "image/svg+xml", SVG)], 415, NOT_AN_IMAGE),
    ([("file", "drawing.png", "image/png", SVG)], 415, NOT_AN_IMAGE),
    ([("file", "page.png", "image/png", b"<html><body>hi</body></html>")], 415, NOT_AN_IMAGE),
    # Image bytes after other bytes do not make an image.
    ([("file", "polyglot.png", "image/png", b"<html><!--" + png() + b"--></html>")], 415, NOT_AN_IMAGE),
    ([("file", "short.png", "image/png", b"\x89PN")], 415, NOT_AN_IMAGE),
    ([("file", "empty.png", "image/png", b"")], 415, NOT_AN_IMAGE),
    ([("file", "big.png", "image/png", png() + b"\x00" * (4 * MiB))], 413, TOO_LARGE),
    ([("file", None, None, png())], 400, NO_FILE),
    ([("image", "picture.png", "image/png", png())], 400, NO_FILE),
    ([("file", "a.png", "image/png", png()), ("file", "b.png", "image/png", png())], 400, NO_FILE),
])
def test_anything_but_one_image_of_at_most_4_mib_is_refused_in_russian(server, uploads, parts, status, message):
    form_type, body = multipart(parts)
    answer = request(server, "POST", "/admin/upload", headers={"Content-Type": form_type}, body=body, auth=AUTH)
    assert answer.status == status, answer.text
    assert json.loads(answer.text) == {"error": message}
    assert stored_files(uploads) == []


def test_a_body_that_is_not_multipart_is_refused(server, uploads):
    answer = request(server, "POST", "/admin/upload", form={"file": "x"}, auth=AUTH)
    assert answer.status == 400
    assert json.loads(answer.text) == {"error": NO_FILE}
    assert stored_files(uploads) == []


def test_an_image_of_exactly_4_mib_is_taken(server, uploads):
    data = png() + b"\x00" * (4 * MiB - len(png()))
    answer = upload(server, data)
    assert answer.status == 201, answer.text
    assert [p.stat().st_size for p in stored_files(uploads)] == [4 * MiB]


def test_image_bytes_followed_by_script_stay_an_image(server):
    """A GIF that is also JavaScript and a PNG that carries HTML: stored, and served only as images."""
    for data, kind in ((b"GIF89a=1;alert(document.domain)//" + GIF[6:], "image/gif"),
                       (png() + b"<script>alert(document.domain)</script>", "image/png")):
        answer = upload(server, data, "x.html", "text/html")
        assert answer.status == 201, answer.text
        served = request(server, "GET", json.loads(answer.text)["url"])
        assert served.header("Content-Type") == kind
        assert served.header("X-Content-Type-Options") == "nosniff"


@pytest.mark.parametrize("filename", [
    "../../../../evil.png", "..\\..\\evil.png", "/tmp/evil.png", "%2e%2e%2fevil.png", "evil.png\x00.txt",
    "2020/01/evil.png", ".htaccess",
])
def test_the_clients_file_name_never_reaches_the_disk(server, uploads, filename):
    answer = upload(server, png(), filename)
    assert answer.status == 201, answer.text
    url = json.loads(answer.text)["url"]
    assert STORED_NAME.fullmatch(url), url
    everything = [p for p in Path(uploads).parent.rglob("*") if "evil" in p.name or p.name == ".htaccess"]
    assert everything == []
    assert stored_files(uploads) == [uploads / url.removeprefix("/uploads/")]


def test_uploads_at_once_get_names_of_their_own(server, uploads):
    images = [png(width, 1) for width in range(1, 9)]
    answers = [None] * len(images)

    def send(i):
        answers[i] = upload(server, images[i])

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(images))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert [a.status for a in answers] == [201] * len(images)
    urls = [json.loads(a.text)["url"] for a in answers]
    assert len(set(urls)) == len(images)
    for url, data in zip(urls, images):
        assert (uploads / url.removeprefix("/uploads/")).read_bytes() == data
    assert len(stored_files(uploads)) == len(images)


def test_a_kill_during_an_upload_leaves_no_file(db, server_factory, uploads):
    server = server_factory(UPLOAD_DIR=str(uploads))
    form_type, body = multipart([("file", "big.png", "image/png", png() + b"\x00" * (3 * MiB))])
    head = (f"POST /admin/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {basic(*AUTH)}\r\n"
            f"Content-Type: {form_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as client:
        client.sendall(head + body[: len(body) // 2])
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(timeout=10)
    assert stored_files(uploads) == []

    # Whole uploads sent while the server dies: each file there is whole.
    server = server_factory(UPLOAD_DIR=str(uploads))
    sent = [png(width, 2) + b"\x00" * MiB for width in range(1, 5)]
    clients = []
    for data in sent:
        form_type, body = multipart([("file", "x.png", "image/png", data)])
        client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        client.sendall(f"POST /admin/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {basic(*AUTH)}\r\n"
                       f"Content-Type: {form_type}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        clients.append(client)
    os.kill(server.proc.pid, signal.SIGKILL)
    server.proc.wait(timeout=10)
    for client in clients:
        client.close()
    for stored in stored_files(uploads):
        assert STORED_NAME.fullmatch("/uploads/" + stored.relative_to(uploads).as_posix()), stored
        assert stored.read_bytes() in sent


@pytest.mark.parametrize("auth, headers, status", [
    (None, {}, 401),
    (("admin", "wrong"), {}, 401),
    (AUTH, {"Origin": "http://evil.example"}, 403),
    (AUTH, {"Origin": "null"}, 403),
    (AUTH, {"Sec-Fetch-Site": "cross-site"}, 403),
    (AUTH, {"Sec-Fetch-Site": "same-site"}, 403),
])
def test_an_upload_needs_the_login_and_the_sites_own_page(server, uploads, auth, headers, status):
    answer = upload(server, png(), auth=auth, headers=headers)
    assert answer.status == status
    assert stored_files(uploads) == []


def test_without_upload_dir_images_go_under_web_uploads(db, server_factory):
    from conftest import ROOT
    server = server_factory()
    answer = upload(server, png())
    assert answer.status == 201, answer.text
    url = json.loads(answer.text)["url"]
    stored = ROOT / "web" / url.lstrip("/")
    try:
        assert stored.read_bytes() == png()
        assert request(server, "GET", url).header("X-Content-Type-Options") == "nosniff"
    finally:
        stored.unlink()


@pytest.mark.parametrize("value", ["/nonexistent/velnorik/uploads", "/etc/hostname"])
def test_an_upload_dir_that_is_no_directory_stops_the_start(tmp_path, db, value):
    message = fatal_message(run("-config", database_config(tmp_path, DB_NAME=db.name, UPLOAD_DIR=value)))
    assert message == f"config: UPLOAD_DIR {value} is not a directory"
