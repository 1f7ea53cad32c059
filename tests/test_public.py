"""The public blog end to end: the real binary over MariaDB, its page cache and its views."""

import re

import pytest

from httpclient import request

SITE_TITLE = "Морвалин - статьи про PHP, Go, алгоритмы"


def card_urls(html):
    return re.findall(r'class="card__title"><a href="/article/([^"]+)"', html)


def sidebar_urls(html):
    if 'class="sidebar__list"' not in html:
        return []
    section = html.split('class="sidebar__list"', 1)[1].split("</ul>", 1)[0]
    return re.findall(r'href="/article/([^"]+)"', section)


def add_article(db, url, publish_time="2021-03-05 10:00:00", active=1, title=None, **columns):
    values = {"url": url, "publish_time": publish_time, "title": title or f"Заголовок {url}",
              "text": f"<p>Текст {url}</p>", "is_active": active, **columns}
    names = ", ".join(values)
    marks = ", ".join(["%s"] * len(values))
    return db.execute(f"INSERT INTO article ({names}) VALUES ({marks})", *values.values())


def add_tag(db, tag, url):
    return db.execute("INSERT INTO tag (tag, url) VALUES (%s, %s)", tag, url)


def link(db, article_id, tag_id):
    db.execute("INSERT INTO article_tag (article_id, tag_id) VALUES (%s, %s)", article_id, tag_id)


@pytest.fixture
def fresh(db, server_factory):
    """An empty database and a server with an empty page cache."""
    db.clear()
    return lambda: server_factory()


def test_main_page_lists_published_articles_newest_first_from_the_cache(db, fresh):
    add_article(db, "old", "2019-01-01 00:00:00")
    add_article(db, "new", "2022-05-01 08:00:00")
    add_article(db, "middle", "2021-03-05 10:00:00", preview_text="Анонс <b>жирный</b>")
    add_article(db, "draft", "2023-01-01 00:00:00", active=0)
    server = fresh()

    page = request(server, "GET", "/")
    assert page.status == 200
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    assert card_urls(page.text) == ["new", "middle", "old"]
    assert f"<title>{SITE_TITLE}</title>" in page.text
    assert "1 мая 2022" in page.text and "5 марта 2021" in page.text
    assert "Анонс &lt;b&gt;жирный&lt;/b&gt;" in page.text
    assert page.header("Vary") == "Origin" and page.header("Access-Control-Allow-Origin") == "*"
    assert page.header("Date") and page.header("Server") is None and page.header("ETag") is None

    # Changed behind the server's back: the cached page still shows the old data.
    db.execute("UPDATE article SET title = 'Новый заголовок' WHERE url = 'new'")
    db.execute("DELETE FROM article WHERE url = 'old'")
    again = request(server, "GET", "/")
    assert again.text == page.text


def test_missing_and_unpublished_articles_are_not_found_and_never_cached(db, fresh):
    add_article(db, "hidden", active=0)
    server = fresh()
    for url in ("/article/absent", "/article/hidden"):
        answer = request(server, "GET", url)
        assert answer.status == 404
        assert "Запрашиваемая вами страница не найдена" in answer.text
        assert "Страница не найдена" in answer.text

    add_article(db, "absent")
    db.execute("UPDATE article SET is_active = 1 WHERE url = 'hidden'")
    assert request(server, "GET", "/article/absent").status == 200
    assert request(server, "GET", "/article/hidden").status == 200


def test_article_page_shows_body_meta_and_sidebar(db, fresh):
    article = add_article(db, "go-intro", "2021-07-15 12:00:00", title="Введение в Go",
                          meta_keywords="go, golang", meta_desc="Про <Go>", image="/img/go.svg")
    tag = add_tag(db, "Go", "go")
    link(db, article, tag)
    add_tag(db, "Пустой", "empty")
    server = fresh()

    page = request(server, "GET", "/article/go-intro").text
    assert '<h1 class="page-title">Статья<br>Введение в Go</h1>' in page
    assert "<p>Текст go-intro</p>" in page  # the body goes out as markup
    assert '<meta name="keywords" content="go, golang">' in page
    assert '<meta name="description" content="Про &lt;Go&gt;">' in page
    assert "15 июля 2021" in page
    assert sidebar_urls(page) == ["go-intro"]
    assert 'href="/tag/go"' in page and "/tag/empty" not in page


def test_names_inside_the_page_title_markup_stay_text(db, fresh):
    add_article(db, "compare", title="a < b & <i>c</i>")
    add_tag(db, "C<b>++</b>", "cpp")
    server = fresh()
    assert '<h1 class="page-title">Статья<br>a &lt; b &amp; &lt;i&gt;c&lt;/i&gt;</h1>' in request(server, "GET", "/article/compare").text
    assert '<h1 class="page-title">Тег<br>C&lt;b&gt;++&lt;/b&gt;</h1>' in request(server, "GET", "/tag/cpp").text


def test_sidebar_holds_the_three_newest_published_articles(db, fresh):
    server = fresh()
    expected = {1: ["a1"], 2: ["a2", "a1"], 3: ["a3", "a2", "a1"], 5: ["a5", "a4", "a3"]}
    for n in range(1, 6):
        add_article(db, f"a{n}", f"202{n}-01-01 00:00:00")
        if n in expected:
            # Each article page is a fresh cache entry, so it sees the articles so far.
            assert sidebar_urls(request(server, "GET", f"/article/a{n}").text) == expected[n]


def test_tag_page_names_the_tag_and_lists_its_published_articles(db, fresh):
    php = add_tag(db, "PHP", "php")
    for url, when, active in (("p1", "2020-01-01 00:00:00", 1), ("p2", "2021-01-01 00:00:00", 1),
                              ("p3", "2022-01-01 00:00:00", 0)):
        link(db, add_article(db, url, when, active=active), php)
    add_article(db, "other")
    add_tag(db, "Без статей", "lonely")
    server = fresh()

    page = request(server, "GET", "/tag/php").text
    assert '<h1 class="page-title">Тег<br>PHP</h1>' in page
    assert '<meta name="description" content="статьи с тегом PHP">' in page
    assert '<meta name="keywords" content="программирование, статьи, блог, PHP">' in page
    assert card_urls(page) == ["p2", "p1"]

    assert card_urls(request(server, "GET", "/tag/lonely").text) == []
    assert request(server, "GET", "/tag/%70hp").status == 404
    assert request(server, "GET", "/tag/nothing").status == 404


def test_head_builds_and_caches_the_page_like_get(db, fresh):
    add_tag(db, "Алгоритмы", "algo")
    server = fresh()
    head = request(server, "HEAD", "/tag/algo")
    assert head.status == 200 and head.body == b""
    assert int(head.header("Content-Length")) > 0

    db.execute("UPDATE tag SET tag = 'Переименован' WHERE url = 'algo'")
    page = request(server, "GET", "/tag/algo").text
    assert "Тег<br>Алгоритмы" in page
    assert int(head.header("Content-Length")) == len(page.encode())


def test_a_bad_date_fails_the_main_page_but_not_an_article_page(db, fresh):
    for n in range(1, 4):
        add_article(db, f"d{n}", f"202{n}-01-01 00:00:00")
    add_article(db, "zero", "0000-00-00 00:00:00")
    server = fresh()

    assert request(server, "GET", "/article/d3").status == 200
    main = request(server, "GET", "/")
    assert main.status == 500
    assert "Внутренняя ошибка сервера, идем исправлять..." in main.text


def test_static_files_are_served_without_cors_headers(db, fresh):
    server = fresh()
    css = request(server, "GET", "/css/style.css")
    assert css.status == 200
    assert css.header("Content-Type").startswith("text/css")
    assert css.header("Last-Modified") and css.header("Vary") is None
    assert css.header("Access-Control-Allow-Origin") is None
    again = request(server, "GET", "/css/style.css", headers={"If-Modified-Since": css.header("Last-Modified")})
    assert again.status == 304 and again.body == b""
