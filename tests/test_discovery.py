"""What readers, feed readers and search engines get beyond the pages: feeds,
the sitemap, page metadata, article tags, page numbers, highlighted code and
conditional answers. The real binary over MariaDB, parsed by real parsers."""

import calendar
import html
import json
import re
import xml.etree.ElementTree as ElementTree
from html.parser import HTMLParser

import feedparser
import pytest

from conftest import Server
from httpclient import request
from test_public import add_article, add_tag, card_urls, link
from test_startup import database_config, fatal_message, run
from test_views_loading import site_with, stdout_of

SITE = "https://blog.example:8443/notes"
AUTH = ("admin", "s3cret")
# Everything that has broken an escaper somewhere: markup, a script end, a
# comment start, quotes, CDATA's end, JavaScript's line terminators and
# controls that XML cannot carry.
HOSTILE = "</script><!-- \"q\" 'a' & ]]> <b>x</b> \u2028\u2029 \x01\x0b end"
# What XML can carry of it: the controls become U+FFFD.
HOSTILE_IN_XML = HOSTILE.replace("\x01", "\ufffd").replace("\x0b", "\ufffd")


class HeadTags(HTMLParser):
    """The <meta>, <link> and <script> tags of a page, and its <title>."""

    def __init__(self, html):
        super().__init__(convert_charrefs=True)
        self.meta, self.links, self.scripts, self.title, self._in_title = {}, [], [], "", False
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "meta":
            key = attrs.get("property") or attrs.get("name") or attrs.get("http-equiv")
            if key:
                self.meta[key] = attrs.get("content")
        elif tag == "link":
            self.links.append(attrs)
        elif tag == "script":
            self.scripts.append(attrs)
        self._in_title = tag == "title"

    def handle_endtag(self, tag):
        self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data

    def link(self, rel):
        found = [entry["href"] for entry in self.links if entry.get("rel") == rel]
        return found[0] if found else None


def structured_data(html):
    blocks = re.findall(r'<script type="application/ld\+json">(.*?)</script>', html, re.S)
    assert len(blocks) == 1, blocks
    return json.loads(blocks[0])


@pytest.fixture
def fresh(db, server_factory):
    db.clear()
    return server_factory


# Start-up: the new settings' bad values stop the process with one line.

@pytest.mark.parametrize("key, value", [
    ("SITE_URL", "blog.example"),
    ("SITE_URL", "ftp://blog.example"),
    ("SITE_URL", "https://"),
    ("SITE_URL", "https://blog.example/?page"),
    ("SITE_URL", "https://blog.example/#top"),
    ("SITE_URL", "https://user@blog.example"),
    ("SITE_URL", "https://blog.example:80x"),
    ("SITE_URL", "https://blog example"),
    ("PAGE_SIZE", "0"),
    ("PAGE_SIZE", "-1"),
    ("PAGE_SIZE", "ten"),
    ("PAGE_SIZE", "1001"),
    ("PAGE_SIZE", " 5"),
    ("PAGE_SIZE", "5.0"),
])
def test_a_bad_setting_stops_the_start_with_one_line_naming_it(tmp_path, key, value):
    message = fatal_message(run("-config", database_config(tmp_path, **{key: value})))
    assert key in message and value.strip() in message, message


@pytest.mark.parametrize("settings", [
    {"SITE_URL": "http://127.0.0.1:8080"},
    {"SITE_URL": "https://blog.example/notes/", "PAGE_SIZE": "1"},
    {"PAGE_SIZE": "1000", "CACHE_HEADERS": "yes"},
])
def test_good_settings_start(fresh, settings):
    server = fresh(**settings)
    assert request(server, "GET", "/").status == 200


# Feeds

def test_the_site_feed_carries_the_twenty_newest_published_articles_field_by_field(db, fresh):
    for day in range(1, 23):
        add_article(db, f"a{day:02}", f"2024-01-{day:02} 10:00:00", preview_text=f"Анонс {day}")
    add_article(db, "draft", "2024-02-01 00:00:00", active=0)
    add_article(db, "hostile", "2024-03-01 08:30:15", title=HOSTILE, preview_text=HOSTILE,
                text="<p>Код: <code>a &lt; b</code> ]]> и всё</p>")
    server = fresh(SITE_URL=SITE + "/")

    answer = request(server, "GET", "/rss.xml")
    assert answer.status == 200
    assert answer.header("Content-Type") == "application/rss+xml; charset=utf-8"
    assert answer.header("ETag") is None and answer.header("Cache-Control") is None
    feed = feedparser.parse(answer.body)
    assert not feed.bozo, feed.bozo_exception
    assert feed.version == "rss20"
    assert feed.feed.language == "ru"
    assert feed.feed.link == SITE + "/"
    assert [entry.href for entry in feed.feed.links if entry.rel == "self"] == [SITE + "/rss.xml"]
    assert feed.feed.updated_parsed[:6] == (2024, 3, 1, 8, 30, 15)

    urls = [entry.link.removeprefix(SITE + "/article/") for entry in feed.entries]
    assert urls == ["hostile"] + [f"a{day:02}" for day in range(22, 3, -1)]
    first = feed.entries[0]
    assert first.title == HOSTILE_IN_XML
    assert first.id == SITE + "/article/hostile"
    assert f'<guid isPermaLink="true">{SITE}/article/hostile</guid>' in answer.text
    assert calendar.timegm(first.published_parsed) == calendar.timegm((2024, 3, 1, 8, 30, 15))
    assert html.unescape(first.summary) == HOSTILE_IN_XML  # the preview is text, the description markup
    assert first.content[0].value == "<p>Код: <code>a &lt; b</code> ]]> и всё</p>"
    assert feed.entries[1].summary == "Анонс 22"


def test_a_tag_feed_holds_the_tags_published_articles_and_a_missing_tag_is_not_found(db, fresh):
    tag = add_tag(db, HOSTILE, "hostile-tag")
    other = add_tag(db, "Другой", "other")
    for url, when, active, tag_id in [("in-old", "2021-01-01 00:00:00", 1, tag), ("in-new", "2022-01-01 00:00:00", 1, tag),
                                      ("in-draft", "2023-01-01 00:00:00", 0, tag),
                                      ("elsewhere", "2023-02-01 00:00:00", 1, other)]:
        link(db, add_article(db, url, when, active=active), tag_id)
    server = fresh(SITE_URL=SITE)

    feed = feedparser.parse(request(server, "GET", "/tag/hostile-tag/rss.xml").body)
    assert not feed.bozo, feed.bozo_exception
    assert HOSTILE_IN_XML in feed.feed.title
    assert feed.feed.link == SITE + "/tag/hostile-tag"
    assert [entry.link for entry in feed.entries] == [SITE + "/article/in-new", SITE + "/article/in-old"]
    assert feed.entries[0].content[0].value == "<p>Текст in-new</p>"
    assert request(server, "GET", "/tag/no-such-tag/rss.xml").status == 404


def test_pages_name_their_feed_in_the_head(db, fresh):
    link(db, add_article(db, "one"), add_tag(db, "PHP", "php"))
    server = fresh(SITE_URL=SITE)
    for path, feed in [("/", "/rss.xml"), ("/article/one", "/rss.xml"), ("/tag/PHP", "/tag/php/rss.xml")]:
        alternates = [entry for entry in HeadTags(request(server, "GET", path).text).links
                      if entry.get("rel") == "alternate"]
        assert [(entry["type"], entry["href"]) for entry in alternates] == [("application/rss+xml", SITE + feed)]


# Sitemap and robots.txt

def test_the_sitemap_lists_the_main_page_published_articles_and_used_tags_each_answering(db, fresh):
    used, unused = add_tag(db, "Go", "go"), add_tag(db, "Пусто", "empty")
    link(db, add_article(db, "first", "2021-03-05 10:00:00"), used)
    add_article(db, "second", "2022-07-01 12:34:56")
    link(db, add_article(db, "draft", "2023-01-01 00:00:00", active=0), unused)
    server = fresh(SITE_URL=SITE)

    answer = request(server, "GET", "/sitemap.xml")
    assert answer.status == 200 and answer.header("Content-Type") == "application/xml; charset=utf-8"
    space = {"s": "http://www.sitemaps.org/schemas/sitemap/0.9"}
    root = ElementTree.fromstring(answer.body)
    entries = {url.findtext("s:loc", namespaces=space): url.findtext("s:lastmod", namespaces=space)
               for url in root.findall("s:url", space)}
    assert entries == {SITE + "/": "2022-07-01T12:34:56Z", SITE + "/article/second": "2022-07-01T12:34:56Z",
                       SITE + "/article/first": "2021-03-05T10:00:00Z", SITE + "/tag/go": None}
    for address in entries:
        assert request(server, "GET", address.removeprefix(SITE) or "/").status == 200, address

    robots = request(server, "GET", "/robots.txt")
    assert robots.status == 200 and robots.header("Content-Type") == "text/plain; charset=utf-8"
    assert robots.text == f"User-agent: *\nDisallow: /admin\nSitemap: {SITE}/sitemap.xml\n"


# Metadata on the pages

def test_an_article_requested_in_another_case_names_its_stored_address(db, fresh):
    article = add_article(db, "Some-Url", "2021-03-05 10:00:00", title="Заголовок «статьи»", image="/img/go.svg",
                          preview_text="Анонс статьи", meta_keywords="go, каналы")
    link(db, article, add_tag(db, "Go", "go"))
    link(db, article, add_tag(db, "Конкурентность", "concurrency"))
    server = fresh(SITE_URL=SITE)

    page = request(server, "GET", "/ARTICLE/some-URL/")
    assert page.status == 200
    head = HeadTags(page.text)
    canonical = SITE + "/article/Some-Url"
    assert head.title == "Заголовок «статьи» — Морвалин"
    assert head.link("canonical") == canonical
    assert head.meta["description"] == "Анонс статьи"  # no meta description of its own
    assert {key: head.meta[key] for key in ["og:title", "og:description", "og:type", "og:url", "og:image",
                                            "og:site_name", "og:locale", "twitter:card"]} == {
        "og:title": "Заголовок «статьи»", "og:description": "Анонс статьи", "og:type": "article",
        "og:url": canonical, "og:image": SITE + "/img/go.svg", "og:site_name": "Морвалин",
        "og:locale": "ru_RU", "twitter:card": "summary_large_image"}
    assert structured_data(page.text) == {
        "@context": "https://schema.org", "@type": "BlogPosting", "headline": "Заголовок «статьи»",
        "datePublished": "2021-03-05T10:00:00Z", "image": SITE + "/img/go.svg", "url": canonical,
        "keywords": "go, каналы"}

    tags = page.text.split('class="tag-list post__tags"', 1)[1].split("</ul>", 1)[0]
    assert re.findall(r'href="([^"]+)">([^<]+)<', tags) == [("/tag/go", "Go"), ("/tag/concurrency", "Конкурентность")]


def test_cards_of_list_pages_link_their_articles_tags(db, fresh):
    go, php = add_tag(db, "Go", "go"), add_tag(db, "PHP <8>", "php")
    both = add_article(db, "both", "2022-01-01 00:00:00")
    link(db, both, go)
    link(db, both, php)
    link(db, add_article(db, "only-go", "2021-01-01 00:00:00"), go)
    add_article(db, "untagged", "2020-01-01 00:00:00")
    server = fresh()

    def card_tags(path):
        cards = request(server, "GET", path).text.split('<article class="card">')[1:]
        return [re.findall(r'class="tag-list__tag" href="([^"]+)">([^<]+)<', card) for card in cards]

    expected = [[("/tag/go", "Go"), ("/tag/php", "PHP &lt;8&gt;")], [("/tag/go", "Go")], []]
    assert card_tags("/") == expected
    assert card_tags("/tag/go") == expected[:2]


def test_list_pages_have_their_own_titles_and_the_stored_tag_address(db, fresh):
    link(db, add_article(db, "one", image="https://cdn.example/one.png"), add_tag(db, "PHP", "php"))
    server = fresh()
    main = HeadTags(request(server, "GET", "/").text)
    assert main.title == "Морвалин - статьи про PHP, Go, алгоритмы"
    assert main.link("canonical") == "https://morvalin.ru/"
    assert (main.meta["og:type"], main.meta["og:image"]) == ("website", "https://cdn.example/one.png")

    tag = HeadTags(request(server, "GET", "/tag/PHP").text)
    assert tag.title == "PHP — Морвалин"
    assert tag.link("canonical") == tag.meta["og:url"] == "https://morvalin.ru/tag/php"
    assert "application/ld+json" not in request(server, "GET", "/tag/PHP").text


@pytest.mark.parametrize("title", [
    "</script><script>alert(1)</script>",
    "<!-- <script> -->",
    "\"quoted\" and 'single' \\ backslash",
    "line\u2028separator\u2029paragraph",
    HOSTILE,
])
def test_structured_data_survives_a_hostile_title(db, fresh, title):
    add_article(db, "hostile", title=title, meta_keywords=title)
    page = request(fresh(), "GET", "/article/hostile").text
    data = structured_data(page)
    assert data["headline"] == title and data["keywords"] == title
    assert "\u2028" not in page.split("application/ld+json", 1)[1].split("</script>", 1)[0]


# Page numbers

def previews_on(server, path):
    answer = request(server, "GET", path)
    return answer.status, card_urls(answer.text) if answer.status == 200 else None, answer


@pytest.mark.parametrize("count, path, status, cards, previous, following", [
    (0, "/", 200, [], None, None),
    (0, "/page/2", 404, None, None, None),
    (2, "/", 200, ["a2", "a1"], None, None),
    (2, "/page/2", 404, None, None, None),
    (3, "/", 200, ["a3", "a2"], None, "/page/2"),
    (3, "/page/2", 200, ["a1"], "/", None),
    (3, "/page/3", 404, None, None, None),
    (3, "/page/1", 404, None, None, None),
    (3, "/page/0", 404, None, None, None),
    (3, "/page/-1", 404, None, None, None),
    (5, "/page/2", 200, ["a3", "a2"], "/", "/page/3"),
    (5, "/page/3", 200, ["a1"], "/page/2", None),
    (5, "/tag/t", 200, ["a5", "a4"], None, "/tag/t/page/2"),
    (5, "/tag/T/page/3", 200, ["a1"], "/tag/t/page/2", None),
    (5, "/tag/t/page/4", 404, None, None, None),
])
def test_page_boundaries(db, fresh, count, path, status, cards, previous, following):
    tag = add_tag(db, "Тег", "t")
    for i in range(1, count + 1):
        link(db, add_article(db, f"a{i}", f"2020-01-{i:02} 00:00:00"), tag)
    got_status, got_cards, answer = previews_on(fresh(PAGE_SIZE="2"), path)
    assert (got_status, got_cards) == (status, cards)
    if status == 200:
        head = HeadTags(answer.text)
        assert (head.link("prev"), head.link("next")) == (previous, following)
        pager = re.findall(r'class="pager__link" rel="(prev|next)" href="([^"]+)"', answer.text)
        assert pager == [(rel, href) for rel, href in [("prev", previous), ("next", following)] if href]
        if previous or following:
            assert "Страница" in answer.text
        first_page = "/tag/t" if path.lower().startswith("/tag/") else "/"
        assert (f'class="pager__link" href="{first_page}">« Первая</a>' in answer.text) == (previous not in (None, first_page))


def test_without_a_page_size_every_article_is_on_one_page_and_page_addresses_do_not_exist(db, fresh):
    for i in range(1, 13):
        add_article(db, f"a{i:02}", f"2020-01-{i:02} 00:00:00")
    server = fresh()
    assert len(card_urls(request(server, "GET", "/").text)) == 12
    assert 'class="pager' not in request(server, "GET", "/").text
    assert request(server, "GET", "/page/2").status == 404


# Highlighted code

def test_article_pages_load_the_packaged_highlighter_under_a_policy_of_own_scripts(db, fresh):
    add_article(db, "code", text='<pre><code class="language-go">func main() {}</code></pre>')
    server = fresh()
    head = HeadTags(request(server, "GET", "/article/code").text)
    assert "script-src 'self'" in head.meta["Content-Security-Policy"]
    sources = [script["src"] for script in head.scripts if "src" in script]
    assert sources and all(src.startswith("/js/") for src in sources), sources
    for asset in sources + [entry["href"] for entry in head.links if entry.get("rel") == "stylesheet"]:
        answer = request(server, "GET", asset)
        assert answer.status == 200 and answer.body, asset
    assert "hljs" in request(server, "GET", "/js/highlight/highlight.min.js").text

    main = HeadTags(request(server, "GET", "/").text)
    assert not main.scripts and "Content-Security-Policy" not in main.meta


# Conditional answers and freshness after a save

def test_a_save_shows_at_once_everywhere_and_changes_every_etag(db, fresh):
    tag = add_tag(db, "Go", "go")
    link(db, add_article(db, "old", "2020-01-01 00:00:00"), tag)
    server = fresh(PAGE_SIZE="1", CACHE_HEADERS="true")
    paths = ["/", "/tag/go", "/article/old", "/rss.xml", "/tag/go/rss.xml", "/sitemap.xml"]
    assert request(server, "GET", "/page/2").status == 404

    before = {}
    for path in paths:
        answer = request(server, "GET", path)
        assert answer.status == 200, path
        assert answer.header("Cache-Control") == "no-cache", path
        before[path] = answer.header("ETag")
        assert re.fullmatch(r'"[0-9a-f]+-[0-9a-f]+"', before[path]), before[path]
        for condition in [before[path], f'"x", W/{before[path]}', "*"]:
            again = request(server, "GET", path, headers={"If-None-Match": condition})
            assert (again.status, again.body, again.header("ETag")) == (304, b"", before[path]), (path, condition)
        assert request(server, "GET", path, headers={"If-None-Match": '"other"'}).status == 200
    assert len(set(before.values())) == len(paths)

    saved = request(server, "POST", "/admin/article/add", auth=AUTH, form={
        "title": "Свежая статья", "image": "/img/go.svg", "url": "fresh", "text": "<p>Новое</p>",
        "preview_text": "", "meta_keywords": "", "meta_description": "", "is_active": "on",
        "publish_time": "2024-02-29", "tag": [str(tag)]})
    assert saved.status == 302

    for path in paths:
        answer = request(server, "GET", path, headers={"If-None-Match": before[path]})
        assert answer.status == 200 and answer.header("ETag") != before[path], path
        if path != "/article/old":
            assert "fresh" in answer.text, path
    assert card_urls(request(server, "GET", "/page/2").text) == ["old"]
    assert feedparser.parse(request(server, "GET", "/rss.xml").body).entries[0].title == "Свежая статья"


def test_caching_headers_stay_off_unless_asked_for_and_versioned_assets_are_immutable(db, fresh):
    add_article(db, "one")
    plain, caching = fresh(), fresh(CACHE_HEADERS="true")
    for path in ["/", "/article/one", "/rss.xml", "/css/style.css?v=7"]:
        answer = request(plain, "GET", path, headers={"If-None-Match": "*"})
        assert answer.status == 200 and answer.header("ETag") is None and answer.header("Cache-Control") is None
    for path, expected in [("/css/style.css?v=7", "public, max-age=31536000, immutable"),
                           ("/js/highlight-code.js?v=7", "public, max-age=31536000, immutable"),
                           ("/css/style.css?v=6", None), ("/css/style.css", None)]:
        assert request(caching, "GET", path).header("Cache-Control") == expected, path


def test_a_head_request_is_answered_conditionally_too(db, fresh):
    add_article(db, "one")
    server = fresh(CACHE_HEADERS="true")
    tag = request(server, "HEAD", "/article/one").header("ETag")
    assert request(server, "GET", "/article/one").header("ETag") == tag
    assert request(server, "HEAD", "/article/one", headers={"If-None-Match": tag}).status == 304


def test_a_page_whose_render_fails_carries_no_etag(db, tmp_path):
    db.clear()
    add_tag(db, "Go", "go")
    server = Server(tmp_path, db, cwd=site_with(tmp_path, "tag.html"), CACHE_HEADERS="true")
    try:
        for _ in range(2):  # built, then from the cache
            failed = request(server, "GET", "/tag/go")
            assert failed.status == 500
            assert failed.header("ETag") is None and failed.header("Cache-Control") is None
        assert request(server, "GET", "/").header("ETag")
    finally:
        stdout_of(server)
