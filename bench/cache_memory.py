#!/usr/bin/env python3
"""Resident size of the server before and after a flood of case variants of one
article and tag URL and of distinct not-found URLs (the release build, against
the MariaDB named by the VELNORIK_TEST_DB_* settings, as scripts/test.sh sets
them). Usage: bench/cache_memory.py [COUNT] (default 200000 of each kind)."""

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from conftest import Database, Server  # noqa: E402
from httpclient import pipelined  # noqa: E402
from test_page_cache import ARTICLE, TAG, case_variants, resident_kib  # noqa: E402
from test_public import add_article, add_tag, link  # noqa: E402


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    db = Database()
    try:
        article = add_article(db, ARTICLE, text="<p>" + "слово " * 2000 + "</p>")
        link(db, article, add_tag(db, "Память", TAG))
        server = Server(Path(tempfile.mkdtemp()), db)
        try:
            pipelined(server, "GET", [f"/article/{ARTICLE}", f"/tag/{TAG}", "/article/x", "/tag/x"] * 200)
            start = resident_kib(server)
            half = count // 2
            for kind, slug in (("article", ARTICLE), ("tag", TAG)):
                pipelined(server, "GET", [f"/{kind}/{v}" for v in case_variants(slug, half)])
            variants = resident_kib(server)
            pipelined(server, "GET", [f"/article/missing-{n}" for n in range(half)] +
                      [f"/tag/missing-{n}" for n in range(half)])
            misses = resident_kib(server)
            print(f"start {start / 1024:.1f} MiB; after {count} case variants {variants / 1024:.1f} MiB; "
                  f"after {count} distinct misses {misses / 1024:.1f} MiB")
        finally:
            server.stop()
    finally:
        db.drop()


if __name__ == "__main__":
    main()
