"""The static stage when a file cannot be opened: only a path that names no
file is remembered as a miss; any other failure answers 500 for that request,
and the file is served as soon as it can be opened."""

import socket

import pytest

from conftest import ROOT, Server
from httpclient import request


@pytest.fixture
def tree(tmp_path):
    """A static root of its own beside the real views, for a server run from tree/cmd/app."""
    (tmp_path / "cmd" / "app").mkdir(parents=True)
    (tmp_path / "internal").symlink_to(ROOT / "internal")
    (tmp_path / "web" / "img").mkdir(parents=True)
    return tmp_path


def unopenable(path):
    """A socket where the file should be: open() on it fails (ENXIO), even for root."""
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


@pytest.mark.parametrize("prepare, first, once_there", [
    (unopenable, 500, 200),
    (lambda path: None, 404, 404),  # remembered as missing until the sweep
])
def test_a_failed_open_is_an_error_not_a_remembered_miss(db, tree, tmp_path_factory, prepare, first, once_there):
    picture = tree / "web" / "img" / "php.svg"
    prepare(picture)
    server = Server(tmp_path_factory.mktemp("server"), db, cwd=tree / "cmd" / "app")
    try:
        assert request(server, "GET", "/img/php.svg").status == first

        picture.unlink(missing_ok=True)
        picture.write_text('<svg xmlns="http://www.w3.org/2000/svg"/>', encoding="utf-8")
        answer = request(server, "GET", "/img/php.svg")
        assert answer.status == once_there
        if once_there == 200:
            assert answer.header("Content-Type") == "image/svg+xml"
    finally:
        server.stop()
