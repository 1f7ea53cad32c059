"""A view file that does not load: one "views: " line, start-up goes on, and
only the views at or after it in walk order fail."""

import shutil

from conftest import ROOT, Server
from httpclient import request
from test_public import add_article, add_tag


def site_with(tmp_path, broken):
    """A copy of the views and assets in the layout the server expects, with one file broken."""
    site = tmp_path / "site"
    shutil.copytree(ROOT / "internal" / "templates", site / "internal" / "templates")
    shutil.copytree(ROOT / "web", site / "web")
    (site / "cmd" / "app").mkdir(parents=True)
    (site / "internal" / "templates" / broken).write_text("<p>{{if .x}}never closed</p>\n", encoding="utf-8")
    return site / "cmd" / "app"


def stdout_of(server):
    server.stop()
    return server.proc.stdout.read().decode()


def test_a_broken_view_fails_only_itself_and_what_follows(db, tmp_path):
    db.clear()
    add_tag(db, "Go", "go")
    add_article(db, "one")
    server = Server(tmp_path, db, cwd=site_with(tmp_path, "tag.html"))
    try:
        assert request(server, "GET", "/").status == 200
        assert request(server, "GET", "/article/one").status == 200
        failed = request(server, "GET", "/tag/go")
        assert failed.status == 500 and "Внутренняя ошибка" in failed.text
    finally:
        out = stdout_of(server)
    lines = out.splitlines()
    assert len(lines) == 1 and lines[0].startswith("views: ") and "tag" in lines[0]


def test_without_the_layout_every_page_fails_plainly(db, tmp_path):
    server = Server(tmp_path, db, cwd=site_with(tmp_path, "_layout.html"))
    try:
        for path in ("/", "/nowhere"):
            answer = request(server, "GET", path)
            assert answer.status == 500 and answer.text == "Internal Server Error"
    finally:
        assert stdout_of(server).startswith("views: ")
