"""Search end to end: the real binary over MariaDB with the demo content and a few articles written for it."""

import html
import re
import socket
import time
from urllib.parse import quote

import pytest

from httpclient import request
from test_admin import ARTICLE, admin
from test_public import add_article, add_tag, link

HOSTILE_BODY = ("<p>до &lt;b onmouseover=alert(1)&gt;&amp;&quot; Жужелица &lt;/mark&gt;&lt;script&gt;x()"
                "&lt;/script&gt; после</p>")


@pytest.fixture(scope="module")
def server(db, server_factory):
    db.clear()
    db.load_demo()
    go = add_tag(db, "Планирование", "sched")
    scheduler = add_article(db, "goroutine-scheduler", "2024-06-01 10:00:00", title="Планировщик горутин",
                            text="<p>Планировщик запускает горутину на потоке и планирует <b>её</b> заново.</p>")
    link(db, scheduler, go)
    add_article(db, "english-connections", "2024-06-02 10:00:00", title="Handling connections",
                text="<p>The server connected to every peer and keeps running goroutines.</p>")
    add_article(db, "yo", "2024-06-03 10:00:00", title="Заметка о ёмкости",
                text="<p>Ёмкость среза растёт вдвое; всё про ёжиков и ЁЛКИ.</p>")
    add_article(db, "hostile", "2024-06-04 10:00:00", title="Про насекомых", text=HOSTILE_BODY)
    add_article(db, "draft-secret", "2024-06-05 10:00:00", active=0, title="Черновик зюзюблик",
                text="<p>зюзюблик</p>", preview_text="зюзюблик")
    # Ranking: the same rare word in a title, in a tag, in a preview and in a body.
    add_article(db, "rank-body", "2024-07-04 10:00:00", title="Четвёртая", text="<p>Слово квазар в тексте.</p>")
    add_article(db, "rank-title", "2024-07-01 10:00:00", title="Квазар в заголовке", text="<p>Пусто.</p>")
    add_article(db, "rank-preview", "2024-07-03 10:00:00", title="Третья", text="<p>Пусто.</p>",
                preview_text="Анонс про квазары")
    tagged = add_article(db, "rank-tag", "2024-07-02 10:00:00", title="Вторая", text="<p>Пусто.</p>")
    link(db, tagged, add_tag(db, "Квазары", "quasars"))
    add_article(db, "rank-both", "2024-07-05 10:00:00", title="Пятая", text="<p>Квазар и пульсар рядом.</p>")
    # Counts: a word in 1, 3, 5 and 21 articles.
    for word, count in (("магнетар", 1), ("блазар", 3), ("пульсарчик", 5), ("нейтрино", 21)):
        for i in range(count):
            add_article(db, f"count-{word}-{i}", "2020-01-01 10:00:00", title=f"Счёт {i}",
                        text=f"<p>{word}</p>")
    return server_factory()


class Raw(str):
    """A query already written as it goes into the URL, escapes and all."""


def search(server, query):
    target = "/search?q=" + (query if isinstance(query, Raw) else quote(query))
    answer = request(server, "GET", target)
    assert answer.status == 200
    return answer


def found_urls(answer):
    return re.findall(r'class="search-hit__title"><a href="/article/([^"]+)"', answer.text)


def snippets(answer):
    return re.findall(r'<p class="search-hit__snippet">(.*?)</p>', answer.text, re.S)


@pytest.mark.parametrize("query, url", [
    ("горутины", "goroutine-scheduler"),
    ("горутин", "goroutine-scheduler"),
    ("горутинами", "goroutine-scheduler"),
    ("горутину", "goroutine-scheduler"),
    ("ГОРУТИНА", "goroutine-scheduler"),
    ("планирование", "goroutine-scheduler"),  # the tag's name
    ("connection", "english-connections"),
    ("connecting", "english-connections"),
    ("connects", "english-connections"),
    ("run", "english-connections"),
    ("goroutine", "english-connections"),
    ("емкость", "yo"),
    ("ёмкость", "yo"),
    ("ежики", "yo"),
    ("елка", "yo"),
    ("Ёмкости", "yo"),
])
def test_word_forms_find_the_article(server, query, url):
    assert url in found_urls(search(server, query)), query


@pytest.mark.parametrize("query, first, absent", [
    ('"запускает горутину"', "goroutine-scheduler", None),
    ("«горутину запускает»", None, "goroutine-scheduler"),
    ('"горутину запускает"', None, "goroutine-scheduler"),
])
def test_a_quoted_phrase_matches_only_in_order(server, query, first, absent):
    urls = found_urls(search(server, query))
    if first:
        assert urls[:1] == [first]
    if absent:
        assert absent not in urls


def test_ranking_all_words_then_title_tag_preview_body(server):
    assert found_urls(search(server, "квазар")) == ["rank-title", "rank-tag", "rank-preview", "rank-both", "rank-body"]
    assert found_urls(search(server, "квазар пульсар"))[0] == "rank-both"


def test_a_hit_shows_its_title_link_date_tags_and_marked_snippet(server):
    answer = search(server, "горутину")
    hit = answer.text.split('href="/article/goroutine-scheduler"', 1)[1].split("</article>", 1)[0]
    assert ">Планировщик горутин</a>" in hit
    assert "1 июня 2024" in hit
    assert '<a class="search-hit__tag" href="/tag/sched">Планирование</a>' in hit
    assert "<mark>горутину</mark>" in hit


def test_the_snippet_escapes_hostile_text_around_the_mark(server):
    [snippet] = snippets(search(server, "жужелицы"))
    assert snippet.count("<mark>") == 1 and snippet.count("</mark>") == 1
    assert "<mark>Жужелица</mark>" in snippet
    assert "<b" not in snippet and "<script" not in snippet
    outside = snippet.replace("<mark>Жужелица</mark>", "")
    assert "<" not in outside and ">" not in outside
    assert html.unescape(outside) == 'до <b onmouseover=alert(1)>&"  </mark><script>x()</script> после'


@pytest.mark.parametrize("query, count", [
    ("магнетар", "Найдено: 1 статья"),
    ("блазар", "Найдено: 3 статьи"),
    ("пульсарчик", "Найдено: 5 статей"),
    ("нейтрино", "Найдено: 21 статья"),
])
def test_the_count_takes_the_russian_plural(server, query, count):
    assert f'<p class="search-count">{count}</p>' in search(server, query).text


@pytest.fixture(scope="module")
def paged(server, server_factory):
    return server_factory(PAGE_SIZE="2")


def rel_links(answer, before=r'class="pager__link" '):
    """The (rel, address) pairs of the pager's links, or of the head's with before="<link "."""
    return [(rel, html.unescape(href))
            for rel, href in re.findall(before + r'rel="(prev|next)" href="([^"]+)"', answer.text)]


FIVE = "пульсарчик"
FIVE_PATH = "/search?q=" + quote(FIVE, safe="")


@pytest.mark.parametrize("page, hits, links", [
    ("", 2, [("next", FIVE_PATH + "&page=2")]),
    ("&page=2", 2, [("prev", FIVE_PATH), ("next", FIVE_PATH + "&page=3")]),
    ("&page=3", 1, [("prev", FIVE_PATH + "&page=2")]),
])
def test_with_a_page_size_results_are_paged_and_the_pager_keeps_the_query(paged, page, hits, links):
    answer = request(paged, "GET", FIVE_PATH + page)
    assert answer.status == 200
    assert len(found_urls(answer)) == hits
    assert rel_links(answer) == links and rel_links(answer, "<link ") == links
    assert '<p class="search-count">Найдено: 5 статей</p>' in answer.text


def test_the_pages_together_show_every_result_once_in_rank_order(server, paged):
    pages = [found_urls(request(paged, "GET", FIVE_PATH + page)) for page in ("", "&page=2", "&page=3")]
    unpaged = search(server, FIVE)
    assert sum(pages, []) == found_urls(unpaged) and "pager" not in unpaged.text


@pytest.mark.parametrize("target", [
    *(FIVE_PATH + "&page=" + page for page in ("4", "1", "0", "-1", "two", "", "9223372036854775807")),
    "/search?q=&page=2",
    "/search?q=" + quote("несуществующееслово") + "&page=2",
])
def test_a_page_past_the_end_or_a_bad_page_number_is_not_found(paged, target):
    assert request(paged, "GET", target).status == 404


def test_a_query_with_reserved_characters_comes_back_whole_through_the_pager(paged):
    first = request(paged, "GET", "/search?q=" + quote('нейтрино a+b&c=d #x "?"', safe=""))
    [(_, following)] = rel_links(first)
    second = request(paged, "GET", following)
    assert second.status == 200
    shown = r'name="q" value="([^"]*)"'
    assert re.search(shown, second.text).group(1) == re.search(shown, first.text).group(1)
    assert re.search(r'search-count">([^<]*)<', second.text).group(1) == \
        re.search(r'search-count">([^<]*)<', first.text).group(1)


def test_nothing_found_and_an_unpublished_article_is_never_found(server):
    for query in ("зюзюблик", "несуществующееслово"):
        answer = search(server, query)
        assert "Ничего не найдено." in answer.text and found_urls(answer) == []


def test_the_page_is_noindex_and_keeps_the_query(server):
    answer = search(server, 'горутины "и <b>"')
    assert answer.header("X-Robots-Tag") == "noindex"
    assert '<meta name="robots" content="noindex">' in answer.text
    assert 'name="q" value="горутины &#34;и &lt;b&gt;&#34;"' in answer.text


def test_every_public_page_has_the_search_form_and_only_search_is_noindex(server):
    for path in ("/", "/tag/go", "/article/goroutine-scheduler", "/article/no-such-article"):
        answer = request(server, "GET", path)
        assert '<form class="site-search" action="/search" method="get"' in answer.text, path
        assert 'name="q" value=""' in answer.text, path
        assert "noindex" not in answer.text and answer.header("X-Robots-Tag") is None, path


MARKUP_200 = "<b>" * 66 + "xy"
assert len(MARKUP_200) == 200


@pytest.mark.parametrize("query, message", [
    ("", "Введите слово или несколько слов, которые нужно найти."),
    ("   ", "Введите слово или несколько слов, которые нужно найти."),
    ("<>&\"' ... —", "Введите слово или несколько слов, которые нужно найти."),
    (Raw("%FF%FE%C3"), "Введите слово или несколько слов, которые нужно найти."),
    (Raw("%00%01%1b%7f"), "Введите слово или несколько слов, которые нужно найти."),
    (Raw("%zz"), "Запрос не прочитан: в адресе неверная %-последовательность."),
    ("один два три четыре пять шесть семь восемь девять десять одиннадцать",
     "Слишком длинный запрос: не больше 200 символов и 10 слов."),
    ("ж" * 201, "Слишком длинный запрос: не больше 200 символов и 10 слов."),
    ("<" * 201, "Слишком длинный запрос: не больше 200 символов и 10 слов."),
])
def test_queries_that_are_no_search_get_a_message(server, query, message):
    answer = search(server, query)
    assert f'<p class="search-message">{html.escape(message, quote=False)}</p>' in answer.text
    assert found_urls(answer) == []


@pytest.mark.parametrize("query", [
    MARKUP_200,
    "<script>alert(1)</script>горутины",
    Raw("%D0%B3%D0%BE%FF%D1%80%00" + quote("горутины")),
    Raw(quote("горутины") + "%E2%80%AE%0d%0aX-Injected:%201"),
])
def test_hostile_queries_are_answered_safely(server, query):
    answer = search(server, query)
    page = answer.text  # valid UTF-8
    assert "<script>alert" not in page and "<b><b>" not in page
    assert answer.header("X-Injected") is None
    assert '<input class="site-search__input" type="search" name="q" value="' in page


def test_a_query_of_one_mebibyte_is_refused_by_the_frame(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(b"GET /search?q=" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 431 ")  # the header limit, shown as the error page with its own status
    assert b"search-hit" not in received and b"search-message" not in received
    assert search(server, "горутины").status == 200


def wait_for(server, query, present, url):
    for _ in range(100):
        if (url in found_urls(search(server, query))) == present:
            return True
        time.sleep(0.05)
    return False


def test_an_admin_save_is_found_and_a_deletion_gone_after_the_rebuild(db, server):
    form = {**ARTICLE, "url": "fresh-save", "title": "Свежая статья", "text": "<p>Про тахионы и тахионами.</p>"}
    assert admin(server, "POST", "/admin/article/add", form=form).status == 302
    assert wait_for(server, "тахион", True, "fresh-save")
    [(article_id,)] = db.query("SELECT id FROM article WHERE url = 'fresh-save'")

    edited = {**form, "is_active": ""}
    del edited["is_active"]
    assert admin(server, "POST", f"/admin/article/edit/{article_id}", form=edited).status == 302
    assert wait_for(server, "тахион", False, "fresh-save")

    assert admin(server, "POST", f"/admin/article/edit/{article_id}", form=form).status == 302
    assert wait_for(server, "тахионами", True, "fresh-save")
    assert admin(server, "POST", f"/admin/article/delete/{article_id}", form={}).status == 302
    assert wait_for(server, "тахионы", False, "fresh-save")


def test_a_database_change_without_a_flush_is_not_searched(db, server):
    add_article(db, "behind-the-back", "2024-08-01 10:00:00", title="Гравитон")
    assert found_urls(search(server, "гравитон")) == []  # answered from the index, not the database
