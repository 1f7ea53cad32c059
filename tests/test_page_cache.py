"""The page cache against the real binary: one entry per stored URL whatever
spelling a visitor sends, misses that store nothing, and a memory budget,
with the process's resident size read from /proc."""

import os
import re

import pytest

from httpclient import pipelined, raw, request
from test_public import add_article, add_tag, link

ARTICLE = "dynamic-memory-article"
TAG = "programming-languages"


@pytest.fixture(autouse=True)
def without_quarantine(monkeypatch):
    """Under AddressSanitizer freed memory is held back for a while, and the
    resident size would measure that quarantine rather than the server."""
    options = [option for option in os.environ.get("ASAN_OPTIONS", "").split(":") if option]
    monkeypatch.setenv("ASAN_OPTIONS", ":".join(options + ["quarantine_size_mb=0"]))


# A few MB are the allocator's free lists and the bounded memory of misses.
# Under AddressSanitizer every kept byte also costs shadow memory and red
# zones (about 2.5 times as much measured), while the fault this guards
# against kept hundreds of MB.
GROWTH_BUDGET_KIB = (48 if os.environ.get("VELNORIK_PRESET") == "asan" else 16) * 1024


def resident_kib(server):
    with open(f"/proc/{server.proc.pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def case_variants(slug, count):
    """count spellings of slug that differ from it, and from each other, in letter case only."""
    letters = [i for i, c in enumerate(slug) if c.isalpha()]
    assert count < 2 ** len(letters)
    variants = []
    for n in range(1, count + 1):
        chars = list(slug)
        for bit, position in enumerate(letters):
            if n >> bit & 1:
                chars[position] = chars[position].upper()
        variants.append("".join(chars))
    return variants


def title_of(server, path):
    answer = raw(server, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
    # The page title, "Статья<br>" or "Тег<br>" and the name.
    title = re.search(rb"<br>Title (First|Second)", answer)
    assert title, "neither title on the page"
    return title.group(1).decode()


@pytest.fixture
def site(db):
    db.clear()
    article = add_article(db, ARTICLE, title="Title First", text="<p>" + "слово " * 2000 + "</p>")
    tag = add_tag(db, "Title First", TAG)
    link(db, article, tag)
    return db


@pytest.mark.parametrize("kind, table, column, slug", [
    ("article", "article", "title", ARTICLE),
    ("tag", "tag", "tag", TAG),
])
def test_every_spelling_the_database_accepts_shares_the_entry_of_the_stored_url(
        site, server_factory, kind, table, column, slug):
    server = server_factory()
    stored = f"/{kind}/{slug}".encode()
    assert title_of(server, stored) == "First"

    # Changed behind the cache's back: the cached page keeps the old title.
    site.execute(f"UPDATE {table} SET {column} = 'Title Second'")
    assert title_of(server, f"/{kind}/{slug.upper()}".encode()) == "First"

    # The collation also takes an accented letter for its plain one. That
    # spelling misses the key, is built anew and stored under the stored URL.
    accented = f"/{kind}/{slug.replace('a', 'á', 1)}".encode()
    assert title_of(server, accented) == "Second"
    assert title_of(server, stored) == "Second"


def test_case_variants_and_misses_leave_the_memory_where_it_was(site, server_factory):
    server = server_factory()
    count = 20000
    warm = [f"/article/{ARTICLE}", f"/tag/{TAG}", "/article/warm-miss", "/tag/warm-miss"] * 200
    assert set(pipelined(server, "GET", warm)) == {200, 404}
    before = resident_kib(server)

    variants = [f"/article/{v}" for v in case_variants(ARTICLE, count)] + \
               [f"/tag/{v}" for v in case_variants(TAG, count)]
    assert set(pipelined(server, "GET", variants)) == {200}
    misses = [f"/article/missing-{n}" for n in range(count)] + [f"/tag/missing-{n}" for n in range(count)]
    assert set(pipelined(server, "GET", misses)) == {404}

    # Each variant used to keep a copy of the 20 KB page: 400 MB here.
    grown = resident_kib(server) - before
    assert grown < GROWTH_BUDGET_KIB, f"resident size grew by {grown} KiB"


def test_pages_past_the_budget_make_room_and_memory_stays_within_it(db, server_factory):
    db.clear()
    count, text_bytes = 100, 300 * 1024
    for n in range(count):
        add_article(db, f"big-{n}", text="<p>" + "x" * text_bytes + "</p>")
    server = server_factory(CACHE_MAX_MB="2")
    assert pipelined(server, "HEAD", [f"/article/big-{n}" for n in range(3)]) == [200] * 3
    before = resident_kib(server)

    paths = [f"/article/big-{n}" for n in range(count)]
    assert pipelined(server, "HEAD", paths * 4, batch=20) == [200] * (4 * count)

    # Without a budget the hundred pages stay: 30 MB of text alone, 43 MB
    # measured. The allocator's own slack under the churn is the rest here.
    grown = resident_kib(server) - before
    assert grown < 20 * 1024, f"resident size grew by {grown} KiB"


def test_a_page_larger_than_the_whole_budget_is_served_without_being_kept(db, server_factory):
    db.clear()
    add_article(db, "huge", title="Title First", text="<p>" + "x" * (2 << 20) + "</p>")
    add_article(db, "small", title="Title First")
    server = server_factory(CACHE_MAX_MB="1")
    assert title_of(server, b"/article/huge") == "First"
    assert title_of(server, b"/article/small") == "First"

    db.execute("UPDATE article SET title = 'Title Second'")
    assert title_of(server, b"/article/huge") == "Second"
    assert title_of(server, b"/article/small") == "First"
