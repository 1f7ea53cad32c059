#!/usr/bin/python3
"""The feed, the sitemap and conditional answers beside nginx, with the
machinery of bench/run.py: a private MariaDB with 20 generated articles, the
server and nginx pinned to the same cores, wrk on the others, alternating.

Measures: the cached /rss.xml and /sitemap.xml against nginx serving the same
bytes; the cached main page of this build and of another one (BENCH_BASELINE,
a server binary, for instance main's) against the same nginx; and with
CACHE_HEADERS=true an article page answered 304 for its ETag against the same
page rendered. BENCH_BASELINE is another checkout whose release build and views
serve the baseline. Prints a Markdown table. BENCH_ROUNDS and BENCH_DURATION as
for run.py.

    BENCH_ROUNDS=2 BENCH_DURATION=3s BENCH_BASELINE=/path/to/checkout python3 bench/feeds.py
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402

CONNECTIONS = 64
ARTICLE = "/article/article-1"


def row(label, ours, theirs, cpu):
    return (label, f"{run.median(ours, 'rps'):,.0f}",
            run.ratio(run.median(ours, "rps"), run.median(theirs, "rps")) if theirs else "",
            f"{run.median(ours, 'p99'):.2f}", f"{cpu * 1e6:.1f} µs", sum(r["errors"] for r in ours))


def main():
    serve, load = run.cores()
    work = Path(tempfile.mkdtemp(prefix="velnorik-feeds."))
    work.chmod(0o755)  # nginx's workers run as an unprivileged user
    started, rows = [], []
    db = run.MariaDB(work, load)
    try:
        database = db.create(20)
        server = run.Server(work, db, database, serve, settings="PAGE_SIZE=20\nCACHE_HEADERS=true\n")
        started.append(server)
        pages = {}
        for path in ("/", "/rss.xml", "/sitemap.xml"):
            status, body = run.get(server.base + path)
            assert status == 200, f"{path} answered {status}"
            pages[path] = body
        nginx = run.Nginx(work, pages, serve)
        started.append(nginx)
        for path, body in pages.items():
            assert run.get(nginx.base + path)[1] == body, f"nginx does not serve the same bytes for {path}"

        for path in ("/rss.xml", "/sitemap.xml", "/"):
            run.log(f"cached {path}")
            ours, theirs, cpu = run.compare(server, nginx, path, CONNECTIONS, load)
            rows.append(row(f"`{path}` ({len(pages[path]):,} B), this build, caching headers on", ours, theirs, cpu))

        plain = run.Server(work, db, database, serve)
        started.append(plain)
        run.get(plain.base + "/")
        ours, theirs, cpu = run.compare(plain, nginx, "/", CONNECTIONS, load)
        rows.append(row("`/`, this build, no new settings", ours, theirs, cpu))
        plain.stop()
        baseline = os.environ.get("BENCH_BASELINE")
        if baseline:
            before = run.Server(work, db, database, serve, root=Path(baseline))
            started.append(before)
            page = run.get(before.base + "/")[1]
            # Its own nginx serves the baseline's page, so that both ratios compare like with like.
            nginx_before = run.Nginx(work / "baseline", {"/": page}, serve)
            started.append(nginx_before)
            ours, theirs, cpu = run.compare(before, nginx_before, "/", CONNECTIONS, load)
            rows.append(row(f"`/` ({len(page):,} B), the baseline build and views", ours, theirs, cpu))
            before.stop()
            nginx_before.stop()

        run.log("304 against a render")
        run.get(server.base + ARTICLE)
        with run.urllib.request.urlopen(server.base + ARTICLE) as answer:
            etag = answer.headers["ETag"]
        for label, headers in ((f"`{ARTICLE}` rendered (200)", ()),
                               (f"`{ARTICLE}` with its ETag (304)", (f"If-None-Match: {etag}",))):
            results, cpus = [], []
            for _ in range(run.ROUNDS):
                spent = server.cpu_seconds()
                result = run.wrk(server.base + ARTICLE, CONNECTIONS, load, headers)
                cpus.append((server.cpu_seconds() - spent) / max(1, result["requests"]))
                results.append(result)
            rows.append(row(label, results, None, run.statistics.median(cpus)))
    finally:
        for process in reversed(started):
            process.stop()
        db.stop()
        shutil.rmtree(work, ignore_errors=True)

    header = ("answer", "req/s", "× nginx", "p99 ms", "server CPU / req", "errors")
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in r) + " |" for r in rows]
    print(f"{run.ROUNDS} rounds of {run.DURATION}, {CONNECTIONS} connections, server and nginx on cores "
          f"{run.cpu_list(serve)}, wrk on {run.cpu_list(load)}\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
