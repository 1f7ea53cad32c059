"""The administration end to end: every change checked in the database afterwards."""

import re
import time

import pytest

from conftest import free_port
from httpclient import request
from test_faults import until
from test_operations import scrape, value
from test_public import add_article, add_tag, link

AUTH = ("admin", "s3cret")

ARTICLE = {
    "title": "Новая статья",
    "image": "/img/a.png",
    "url": "new-article",
    "text": "<p>Текст</p>",
    "preview_text": "Анонс",
    "meta_keywords": "",
    "meta_description": "Описание",
    "is_active": "on",
    "publish_time": "2024-02-29",
}


def admin(server, method, path, **kwargs):
    return request(server, method, path, auth=AUTH, **kwargs)


def field_errors(html):
    return re.findall(r'<p class="field__error">([^<]*)</p>', html)


def links_of(db, article_id):
    return sorted(row[0] for row in db.query("SELECT tag_id FROM article_tag WHERE article_id = %s", article_id))


@pytest.fixture
def server(db, server_factory):
    db.clear()
    return server_factory()


def test_the_area_needs_the_one_login(server):
    for auth in (None, ("admin", "wrong"), ("Admin", "s3cret")):
        answer = request(server, "GET", "/admin", auth=auth)
        assert answer.status == 401
        assert answer.header("WWW-Authenticate") == "basic realm=Restricted"
        assert answer.text == "Unauthorized"
    assert request(server, "GET", "/administrator").status == 401
    assert request(server, "OPTIONS", "/admin/tag").status == 204
    assert admin(server, "GET", "/admin").status == 200
    assert admin(server, "GET", "/ADMIN/TAG/").status == 200
    assert admin(server, "GET", "/admin/article/edit/abc").status == 404


def test_an_address_that_keeps_failing_waits_and_others_do_not(server):
    for attempt in range(5):
        assert request(server, "GET", "/admin", auth=("admin", f"guess-{attempt}"), source="127.0.0.2").status == 401
    waiting = request(server, "GET", "/admin/tag", auth=("admin", "guess-5"), source="127.0.0.2")
    assert waiting.status == 429 and 1 <= int(waiting.header("Retry-After")) <= 10
    # Even the right login waits its turn; another address and the public pages do not.
    assert request(server, "GET", "/admin", auth=AUTH, source="127.0.0.2").status == 429
    assert admin(server, "GET", "/admin").status == 200
    assert request(server, "GET", "/", source="127.0.0.2").status == 200

    refusals = [line for line in server.log().splitlines() if "login refused" in line]
    assert len(refusals) == 5, refusals
    for line in refusals[:4]:
        assert re.fullmatch(r'\d{4}/\d\d/\d\d \d\d:\d\d:\d\d login refused from 127\.0\.0\.2 user="admin"', line), line
    assert refusals[4].endswith(' login refused from 127.0.0.2 user="admin", waits 10 s')
    assert "guess" not in server.log()


def test_without_admin_settings_there_is_no_admin_area(db, server_factory):
    server = server_factory(ADMIN_PASSWORD="")
    assert request(server, "GET", "/admin", auth=AUTH).status == 404
    assert request(server, "GET", "/admin/metrics", auth=AUTH).status == 404


def test_the_list_names_each_articles_tags_drafts_included(db, server):
    go, php, gone = add_tag(db, "Go", "go"), add_tag(db, "PHP", "php"), add_tag(db, "Gone", "gone")
    published, draft, bare = add_article(db, "published"), add_article(db, "draft", active=0), add_article(db, "bare")
    for article, tag in ((published, php), (published, go), (draft, php), (draft, gone)):
        link(db, article, tag)
    db.execute("DELETE FROM tag WHERE id = %s", gone)

    page = admin(server, "GET", "/admin").text
    rows = {int(row_id): re.findall(r'<span class="chip">([^<]*)</span>', row)
            for row_id, row in re.findall(r'<td class="table__id">(\d+)</td>(.*?)</tr>', page, re.S)}
    assert rows == {published: ["Go", "PHP"], draft: ["PHP"], bare: []}


def test_an_empty_post_shows_the_five_messages_and_writes_nothing(db, server):
    answer = admin(server, "POST", "/admin/article/add", form={})
    assert answer.status == 200
    assert sorted(field_errors(answer.text)) == sorted([
        "Название обязательное поле", "Картинка должен быть URI", "URL обязательное поле",
        "Текст обязательное поле", "Дата публикации обязательное поле"])
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == 0


def test_adding_an_article_writes_it_with_its_tags_and_flushes_the_cache(db, server):
    t1, t2 = add_tag(db, "Go", "go"), add_tag(db, "PHP", "php")
    assert "new-article" not in request(server, "GET", "/").text  # now cached without it

    answer = admin(server, "POST", "/admin/article/add", form={**ARTICLE, "tag": [str(t2), str(t1)]})
    assert answer.status == 302 and answer.header("Location") == "/admin" and answer.body == b""

    (row,) = db.query("SELECT id, url, title, publish_time, image, preview_text, meta_keywords, meta_desc, is_active "
                      "FROM article")
    assert row[1:] == ("new-article", "Новая статья", row[3], "/img/a.png", "Анонс", None, "Описание", 1)
    assert str(row[3]) == "2024-02-29 00:00:00"
    assert links_of(db, row[0]) == sorted([t1, t2])
    assert "new-article" in request(server, "GET", "/").text


def test_duplicate_urls_are_refused_but_an_article_keeps_its_own(db, server):
    first = add_article(db, "taken")
    answer = admin(server, "POST", "/admin/article/add", form={**ARTICLE, "url": "taken"})
    assert "Статья с данным URL уже существует" in field_errors(answer.text)
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == 1

    own = admin(server, "POST", f"/admin/article/edit/{first}", form={**ARTICLE, "url": "taken"})
    assert own.status == 302
    second = add_article(db, "second")
    clash = admin(server, "POST", f"/admin/article/edit/{second}", form={**ARTICLE, "url": "taken"})
    assert "Статья с данным URL уже существует" in field_errors(clash.text)


def test_new_pages_refuse_a_used_url_whatever_the_holders_identifier(db, server):
    # A new form carries no identifier of its own, so even a record stored
    # under the identifier 0 holds its URL against it.
    (mode,) = db.query("SELECT @@SESSION.sql_mode")[0]
    db.execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO')")
    try:
        add_article(db, "zero-article", id=0)
        db.execute("INSERT INTO tag (id, tag, url) VALUES (0, 'Ноль', 'zero-tag')")
    finally:
        db.execute("SET SESSION sql_mode = %s", mode)

    article = admin(server, "POST", "/admin/article/add", form={**ARTICLE, "url": "zero-article"})
    assert article.status == 200
    assert field_errors(article.text) == ["Статья с данным URL уже существует"]
    tag = admin(server, "POST", "/admin/tag/add", form={"tag": "Другой", "url": "zero-tag"})
    assert tag.status == 200
    assert field_errors(tag.text) == ["Тег с данным URL уже существует"]
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == 1
    assert db.query("SELECT COUNT(*) FROM tag")[0][0] == 1


def test_a_tag_value_that_is_no_number_gives_the_internal_error_page(db, server):
    answer = admin(server, "POST", "/admin/article/add", form={**ARTICLE, "tag": "x"})
    assert answer.status == 500
    assert "Внутренняя ошибка сервера" in answer.text
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == 0


def test_a_tag_posted_twice_is_linked_once(db, server):
    t1, t2 = add_tag(db, "Go", "go"), add_tag(db, "PHP", "php")
    answer = admin(server, "POST", "/admin/article/add", form={**ARTICLE, "tag": [str(t1), str(t1)]})
    assert answer.status == 302
    (article,) = db.query("SELECT id FROM article")[0]
    assert links_of(db, article) == [t1]

    edit = admin(server, "POST", f"/admin/article/edit/{article}",
                 form={**ARTICLE, "tag": [str(t2), str(t1), str(t2)]})
    assert edit.status == 302
    assert links_of(db, article) == [t1, t2]


@pytest.mark.parametrize("count", [1001, 100_000])
def test_too_many_tags_is_a_message_and_nothing_is_stored(db, server, count):
    tag = add_tag(db, "Go", "go")
    article = add_article(db, "kept", title="Прежняя")
    tags = [str(tag)] + [str(n) for n in range(1_000_000, 1_000_000 + count - 1)]
    for path, form in (("/admin/article/add", {**ARTICLE, "tag": tags}),
                       (f"/admin/article/edit/{article}", {**ARTICLE, "url": "kept", "tag": tags})):
        answer = admin(server, "POST", path, form=form)
        assert answer.status == 200, path
        assert field_errors(answer.text) == ["Tags должен содержать максимум 1\u00a0000 элементов"], path
    assert db.query("SELECT url, title FROM article") == (("kept", "Прежняя"),)
    assert db.query("SELECT COUNT(*) FROM article_tag")[0][0] == 0


@pytest.fixture
def refuse_writes(db):
    """Arms triggers that refuse writes naming tag 999999 or the title "Не удалять",
    so that a save fails in the middle, after some of its statements succeeded."""
    triggers = {
        "refuse_link": "BEFORE INSERT ON article_tag FOR EACH ROW IF NEW.tag_id = 999999 THEN",
        "refuse_unlink": "BEFORE DELETE ON article_tag FOR EACH ROW IF OLD.tag_id = 999999 THEN",
        "refuse_delete": "BEFORE DELETE ON article FOR EACH ROW IF OLD.title = 'Не удалять' THEN",
    }

    def arm():
        for name, head in triggers.items():
            db.execute(f"CREATE TRIGGER {name} {head} SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF")

    yield arm
    for name in triggers:
        db.execute(f"DROP TRIGGER IF EXISTS {name}")


def test_a_save_that_fails_in_the_middle_leaves_the_database_as_it_was(db, server, refuse_writes):
    t1, t2 = add_tag(db, "Go", "go"), add_tag(db, "PHP", "php")
    db.execute("INSERT INTO tag (id, tag, url) VALUES (999999, 'Запретный', 'refused')")
    article = add_article(db, "stays", title="Прежняя")
    link(db, article, t1)
    guarded = add_article(db, "guarded", title="Не удалять")
    link(db, guarded, t1)
    link(db, article, 999999)
    refuse_writes()

    def state():
        return (db.query("SELECT id, url, title FROM article ORDER BY id"),
                db.query("SELECT article_id, tag_id FROM article_tag ORDER BY article_id, tag_id"),
                db.query("SELECT generation FROM cache_generation"))

    before = state()
    cases = [
        ("add: the links fail after the article was written", "/admin/article/add",
         {**ARTICLE, "tag": [str(t2), "999999"]}),
        ("edit: a new link fails after the update", f"/admin/article/edit/{guarded}",
         {**ARTICLE, "url": "guarded", "title": "Изменена", "tag": [str(t2), "999999"]}),
        ("edit: unlinking fails after the update and the new link", f"/admin/article/edit/{article}",
         {**ARTICLE, "url": "stays", "title": "Изменена", "tag": [str(t1), str(t2)]}),
        ("delete: the article fails after its links went", f"/admin/article/delete/{guarded}", {}),
    ]
    for what, path, form in cases:
        answer = admin(server, "POST", path, form=form)
        assert answer.status == 500, what
        assert state() == before, what


def test_every_save_raises_the_cache_generation_once(db, server):
    def generation():
        return db.query("SELECT generation FROM cache_generation WHERE id = 1")[0][0]

    tag = add_tag(db, "Go", "go")
    article = add_article(db, "first")
    steps = [
        ("GET", "/admin/tag/add", None, 200, 0),
        ("POST", "/admin/tag/add", {"tag": "", "url": ""}, 200, 0),  # validation messages, nothing saved
        ("POST", "/admin/tag/add", {"tag": "PHP", "url": "php"}, 302, 1),
        ("POST", f"/admin/tag/edit/{tag}", {"tag": "Golang", "url": "go"}, 302, 1),
        ("POST", "/admin/article/add", {**ARTICLE, "tag": [str(tag)]}, 302, 1),
        ("POST", f"/admin/article/edit/{article}", {**ARTICLE, "url": "first", "tag": [str(tag)]}, 302, 1),
        ("POST", f"/admin/article/delete/{article}", {}, 302, 1),
        ("POST", f"/admin/tag/delete/{tag}", {}, 302, 1),
    ]
    for method, path, form, status, raised in steps:
        before = generation()
        answer = admin(server, method, path, form=form)
        assert answer.status == status, (path, answer.text)
        assert generation() == before + raised, path


def test_a_save_empties_its_own_cache_once(db, server_factory):
    """The saving instance empties its cache at the commit; its watcher then
    reads the generation that save raised and must not empty it again, while
    a raise by another instance still empties it."""
    db.clear()
    metrics_port = free_port()
    server = server_factory(METRICS_ADDR=f"127.0.0.1:{metrics_port}", CACHE_SYNC_INTERVAL_MS="10")

    def flushes():
        return value(scrape(metrics_port), "velnorik_page_cache_flushes")

    before = flushes()
    assert admin(server, "POST", "/admin/tag/add", form={"tag": "PHP", "url": "php"}).status == 302
    # Long enough for many reads of the watcher: a second flush would show.
    time.sleep(1)
    assert flushes() == before + 1
    db.execute("UPDATE cache_generation SET generation = generation + 1 WHERE id = 1")  # another instance
    assert until(lambda: flushes() == before + 2, 10)
    time.sleep(0.2)
    assert flushes() == before + 2


URL_CASES = [
    ("go-1.21_rc~2", True), (".profile", True), ("a..b", True),
    (".", False), ("..", False), ("../admin/article/delete/1", False), ("it's", False), ('say-"hi"', False),
    ("f(x)", False), ("two words", False), ("статья", False), ("a/b", False), ("a%2Fb", False),
]
URL_REFUSED = "URL должен содержать только латинские буквы, цифры и знаки - _ . ~ и не быть . или .."


@pytest.mark.parametrize("url,accepted", URL_CASES)
def test_urls_the_sites_links_cannot_reach_are_refused(db, server, url, accepted):
    tag = admin(server, "POST", "/admin/tag/add", form={"tag": "Тег", "url": url})
    tag_ids = [str(tag_id) for (tag_id,) in db.query("SELECT id FROM tag")]
    article = admin(server, "POST", "/admin/article/add", form={**ARTICLE, "url": url, "tag": tag_ids})
    if accepted:
        assert (article.status, tag.status) == (302, 302)
        assert db.query("SELECT url FROM article") == ((url,),)
        assert request(server, "GET", f"/article/{url}").status == 200
        assert request(server, "GET", f"/tag/{url}").status == 200
    else:
        assert field_errors(article.text) == [URL_REFUSED]
        assert field_errors(tag.text) == [URL_REFUSED]
        assert db.query("SELECT COUNT(*) FROM article")[0][0] == 0
        assert db.query("SELECT COUNT(*) FROM tag")[0][0] == 0


def test_the_demo_content_keeps_the_url_rule(db):
    db.clear()
    db.load_demo()
    urls = [url for (url,) in db.query("SELECT url FROM article UNION ALL SELECT url FROM tag")]
    assert urls
    for url in urls:
        assert re.fullmatch(r"[A-Za-z0-9._~-]+", url) and url not in (".", ".."), url
    db.clear()


def test_editing_changes_the_links_by_difference(db, server):
    t1, t2, t3 = (add_tag(db, f"T{n}", f"t{n}") for n in (1, 2, 3))
    article = add_article(db, "linked")
    link(db, article, t1)
    link(db, article, t2)

    edit = admin(server, "GET", f"/admin/article/edit/{article}")
    assert edit.status == 200
    assert 'value="2021-03-05"' in edit.text
    assert len(re.findall(r'name="tag" type="checkbox" value="\d+" checked', edit.text)) == 2

    assert admin(server, "POST", f"/admin/article/edit/{article}",
                 form={**ARTICLE, "url": "linked", "tag": [str(t2), str(t3)]}).status == 302
    assert links_of(db, article) == [t2, t3]

    assert admin(server, "POST", f"/admin/article/edit/{article}", form={**ARTICLE, "url": "linked"}).status == 302
    assert links_of(db, article) == []


def test_apply_saves_and_stays_on_the_editor(db, server):
    article = add_article(db, "apply-me")
    stay = admin(server, "POST", f"/admin/article/edit/{article}?action=apply",
                 form={**ARTICLE, "url": "apply-me", "title": "Применено"})
    assert stay.status == 200 and "Редактирование статьи" in stay.text and field_errors(stay.text) == []
    assert db.query("SELECT title FROM article WHERE id = %s", article)[0][0] == "Применено"

    body_action = admin(server, "POST", f"/admin/article/edit/{article}",
                        form={**ARTICLE, "url": "apply-me", "action": "apply"})
    assert body_action.status == 200
    saved = admin(server, "POST", f"/admin/article/edit/{article}", form={**ARTICLE, "url": "apply-me", "action": ""})
    assert saved.status == 302


def test_a_post_without_is_active_unpublishes(db, server):
    article = add_article(db, "to-hide")
    assert request(server, "GET", "/article/to-hide").status == 200
    form = {k: v for k, v in ARTICLE.items() if k != "is_active"}
    assert admin(server, "POST", f"/admin/article/edit/{article}", form={**form, "url": "to-hide"}).status == 302
    assert db.query("SELECT is_active FROM article WHERE id = %s", article)[0][0] == 0
    assert request(server, "GET", "/article/to-hide").status == 404


def test_missing_identifiers_give_the_internal_error_page(server):
    for method, path in (("GET", "/admin/article/edit/999"), ("POST", "/admin/article/edit/999"),
                         ("GET", "/admin/article/delete/999"), ("POST", "/admin/article/delete/999"),
                         ("GET", "/admin/tag/edit/999"), ("POST", "/admin/tag/delete/999")):
        answer = admin(server, method, path, form={} if method == "POST" else None)
        assert answer.status == 500, (method, path)


def test_deleting_an_article_removes_its_links_first(db, server):
    tag = add_tag(db, "Go", "go")
    article = add_article(db, "bye", title="Прощай")
    link(db, article, tag)
    confirm = admin(server, "GET", f"/admin/article/delete/{article}")
    assert confirm.status == 200 and "Прощай" in confirm.text
    assert admin(server, "PUT", f"/admin/article/delete/{article}").status == 200
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == 1

    answer = admin(server, "POST", f"/admin/article/delete/{article}", form={})
    assert answer.status == 302 and answer.header("Location") == "/admin"
    assert db.query("SELECT COUNT(*) FROM article")[0][0] == 0
    assert links_of(db, article) == []


def test_tag_administration(db, server):
    empty = admin(server, "POST", "/admin/tag/add", form={})
    assert sorted(field_errors(empty.text)) == ["URL обязательное поле", "Тег обязательное поле"]

    assert admin(server, "POST", "/admin/tag/add", form={"tag": "Go", "url": "go"}).header("Location") == "/admin/tag"
    (tag_id,) = db.query("SELECT id FROM tag WHERE url = 'go'")[0]
    other = add_tag(db, "PHP", "php")

    renamed = admin(server, "POST", f"/admin/tag/edit/{tag_id}", form={"tag": "Golang"})
    assert renamed.status == 302
    assert db.query("SELECT tag, url FROM tag WHERE id = %s", tag_id)[0] == ("Golang", "go")
    cleared = admin(server, "POST", f"/admin/tag/edit/{tag_id}", form={"url": ""})
    assert field_errors(cleared.text) == ["URL обязательное поле"]
    clash = admin(server, "POST", f"/admin/tag/edit/{tag_id}", form={"url": "php"})
    assert field_errors(clash.text) == ["Тег с данным URL уже существует"]
    assert admin(server, "PUT", f"/admin/tag/edit/{tag_id}").status == 200

    article = add_article(db, "uses-php")
    link(db, article, other)
    confirm = admin(server, "GET", f"/admin/tag/delete/{other}")
    assert confirm.status == 200 and "PHP" in confirm.text
    assert admin(server, "POST", f"/admin/tag/delete/{other}", form={}).status == 302
    assert db.query("SELECT COUNT(*) FROM tag WHERE id = %s", other)[0][0] == 0
    assert links_of(db, article) == [other]  # a deleted tag's links stay


def test_cross_origin_posts_are_refused(db, server):
    host = f"127.0.0.1:{server.port}"
    refused = [{"Sec-Fetch-Site": "cross-site"}, {"Sec-Fetch-Site": "same-site"},
               {"Origin": "http://evil.example"}]
    for headers in refused:
        answer = admin(server, "POST", "/admin/tag/add", headers=headers, form={"tag": "X", "url": "x"})
        assert answer.status == 403, headers
    assert db.query("SELECT COUNT(*) FROM tag")[0][0] == 0

    accepted = [{"Sec-Fetch-Site": "same-origin"}, {"Origin": f"http://{host}"}, {}]
    for n, headers in enumerate(accepted):
        answer = admin(server, "POST", "/admin/tag/add", headers=headers, form={"tag": f"T{n}", "url": f"t{n}"})
        assert answer.status == 302, headers


def test_concurrent_saves_of_one_url_leave_one_article(db, server):
    from concurrent.futures import ThreadPoolExecutor

    def save(n):
        return admin(server, "POST", "/admin/article/add", form={**ARTICLE, "url": "race", "title": f"Гонка {n}"})

    with ThreadPoolExecutor(max_workers=12) as pool:
        answers = list(pool.map(save, range(12)))
    assert db.query("SELECT COUNT(*) FROM article WHERE url = 'race'")[0][0] == 1
    assert sum(a.status == 302 for a in answers) == 1
    # The others were told: the duplicate message, or the database's refusal on the error page.
    for a in answers:
        assert a.status == 302 or "Статья с данным URL уже существует" in a.text or a.status == 500


def test_metrics_page(server):
    import json

    figures = admin(server, "GET", "/admin/metrics", headers={"Accept": "application/json"})
    assert figures.status == 200
    data = json.loads(figures.body)
    assert set(data) == {"pid", "os"}
    assert set(data["pid"]) == {"cpu", "ram", "conns"}
    assert set(data["os"]) == {"cpu", "ram", "total_ram", "load_avg", "conns"}
    assert isinstance(data["pid"]["ram"], int) and data["pid"]["ram"] > 0
    assert data["os"]["total_ram"] >= data["os"]["ram"] > 0

    page = admin(server, "GET", "/admin/metrics")
    assert page.status == 200 and page.header("Content-Type") == "text/html; charset=utf-8"
    assert "canvas" in page.text  # drawn by its own script
    assert "https://" not in page.text and "http://" not in page.text

    head = admin(server, "HEAD", "/admin/metrics")
    assert head.status == 405 and head.header("Allow") == "GET"
    assert request(server, "GET", "/admin/metrics").status == 401
