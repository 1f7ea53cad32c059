#!/usr/bin/python3
"""The search page under load: wrk at 64 connections against /search with one
and three words, beside the cached main page, over 1000 and 10 000 generated
articles; and the server's resident size and start-up with each index.

Uses the pieces of bench/run.py (private MariaDB, generated content, pinned
server, wrk). Prints a Markdown table; its figures are copied into
bench/README.md by hand. Settings as for run.py: BENCH_ROUNDS, BENCH_DURATION.
"""

import sys
import tempfile
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402

# The cached main page lists every article, so it is measured over the 20 of
# run.py, as there; the searches over 1000 and 10 000.
SIZES = (20, 1000, 10000)
MAIN_PAGE = ("cached main page `/` (20 articles)", "/")
# Every generated article holds these words (each some 60 times), so these
# queries rank all of them: the worst case for the index. The number is in
# one title only.
SEARCHES = (
    ("search, one word (every article)", "/search?q=" + quote("программирование")),
    ("search, three words (every article)", "/search?q=" + quote("текст статьи программированию")),
    ("search, one word (one article)", "/search?q=17"),
)


def main():
    serve, load = run.cores()
    work = Path(tempfile.mkdtemp(prefix="velnorik-search-bench."))
    db = run.MariaDB(work, load)
    rows, notes = [], []
    try:
        for size in SIZES:
            database = db.create(size)
            server = run.Server(work, db, database, serve)
            try:
                notes.append(f"{size} articles: start-up to first answer {run.ms(server.startup)} "
                             f"(the index is built before listening), resident {server.rss() / 2**20:.0f} MiB")
                for title, path in (MAIN_PAGE,) if size == 20 else SEARCHES:
                    status, _ = run.get(server.base + path)
                    assert status == 200, f"{path} answered {status}"
                    run.log(f"{size} articles: {title}")
                    runs = [run.wrk(server.base + path, 64, load) for _ in range(run.ROUNDS)]
                    rows.append((size, title, f"{run.median(runs, 'rps'):,.0f}", f"{run.median(runs, 'p50'):.2f}",
                                 f"{run.median(runs, 'p99'):.2f}", sum(r["errors"] for r in runs)))
            finally:
                server.stop()
    finally:
        db.stop()
    print("| articles | target | req/s | p50 ms | p99 ms | errors |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(map(str, row)) + " |")
    print()
    for note in notes:
        print(f"- {note}")


if __name__ == "__main__":
    main()
