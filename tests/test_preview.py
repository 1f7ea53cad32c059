"""The owner's previews of the article page: a stored article in any state and
the editor's unsaved form, against the real binary and MariaDB."""

import datetime
import re

import pytest

from httpclient import request
from test_admin import ARTICLE, AUTH, admin
from test_public import add_article, add_tag, link


@pytest.fixture
def server(db, server_factory):
    db.clear()
    return server_factory()


def banner(html):
    found = re.search(r'<p class="preview-banner">([^<]*)</p>', html)
    return found.group(1) if found else None


@pytest.mark.parametrize("active, expected_banner", [
    (0, "Черновик: посетители сайта этой статьи не видят"),
    (1, "Предпросмотр"),
])
def test_a_stored_article_is_previewed_in_any_state_and_never_indexed(db, server, active, expected_banner):
    article = add_article(db, "stored", active=active, title="Хранимая <статья>", image="/img/go.svg")
    tag = add_tag(db, "Тег превью", "preview-tag")
    link(db, article, tag)
    answer = admin(server, "GET", f"/admin/article/preview/{article}")
    assert answer.status == 200
    assert banner(answer.text) == expected_banner
    assert "Хранимая &lt;статья&gt;" in answer.text
    assert "<p>Текст stored</p>" in answer.text
    assert '<meta name="robots" content="noindex, nofollow">' in answer.text
    assert answer.header("X-Robots-Tag") == "noindex, nofollow"
    assert answer.header("Cache-Control") == "no-store"
    assert answer.header("Content-Security-Policy") == "sandbox allow-scripts allow-popups"
    public = request(server, "GET", "/article/stored")
    assert public.status == (200 if active else 404)
    if active:
        assert banner(public.text) is None
        assert "noindex" not in public.text


def test_a_preview_neither_reads_nor_fills_the_page_cache(db, server):
    article = add_article(db, "cached", title="Первый заголовок")
    assert admin(server, "GET", f"/admin/article/preview/{article}").status == 200
    db.execute("UPDATE article SET title = %s WHERE id = %s", "Второй заголовок", article)
    assert "Второй заголовок" in request(server, "GET", "/article/cached").text
    db.execute("UPDATE article SET title = %s WHERE id = %s", "Третий заголовок", article)
    assert "Третий заголовок" in admin(server, "GET", f"/admin/article/preview/{article}").text
    assert "Второй заголовок" in request(server, "GET", "/article/cached").text, "the public page stays cached"


def test_a_missing_article_has_no_preview(server):
    assert admin(server, "GET", "/admin/article/preview/999").status == 404
    assert admin(server, "GET", "/admin/article/preview/abc").status == 404


@pytest.mark.parametrize("publish_time, shown", [
    ("2024-02-29", "29 февраля 2024"),
    ("", None),
    ("not a date", None),
])
def test_the_unsaved_form_is_previewed_without_writing_anything(db, server, publish_time, shown):
    before = db.query("SELECT COUNT(*) FROM article")[0][0]
    form = {**ARTICLE, "title": "Несохранённая", "text": "<p>Черновой <b>текст</b></p>", "publish_time": publish_time}
    form.pop("is_active")
    answer = admin(server, "POST", "/admin/article/preview", form=form)
    assert answer.status == 200, answer.text
    assert banner(answer.text) == "Черновик: посетители сайта этой статьи не видят"
    assert "<p>Черновой <b>текст</b></p>" in answer.text
    assert "Несохранённая" in answer.text
    if shown is None:  # today's date until the owner gives one
        shown = re.search(r'<p class="post__date">([^<]*)</p>', answer.text).group(1)
        assert str(datetime.date.today().year) in shown
    assert f'<p class="post__date">{shown}</p>' in answer.text
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == before


@pytest.mark.parametrize("auth, headers, status", [
    (None, {}, 401),
    (AUTH, {"Origin": "http://evil.example"}, 403),
    (AUTH, {"Sec-Fetch-Site": "cross-site"}, 403),
])
def test_previews_need_the_login_and_the_sites_own_page(server, auth, headers, status):
    answer = request(server, "POST", "/admin/article/preview", form=ARTICLE, auth=auth, headers=headers)
    assert answer.status == status


def test_the_list_and_the_editor_link_to_the_preview(db, server):
    article = add_article(db, "linked", active=0)
    preview = f'href="/admin/article/preview/{article}"'
    assert preview in admin(server, "GET", "/admin").text
    assert preview in admin(server, "GET", f"/admin/article/edit/{article}").text
    assert "/admin/article/preview/" not in admin(server, "GET", "/admin/article/add").text
