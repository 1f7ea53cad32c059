"""An article page in a real browser: headless Chromium driven by playwright-core."""

import subprocess

from test_browser import ARTIFACTS, BROWSER_DIR, playwright_installed  # noqa: F401 (a fixture)
from test_public import add_article

CODE = ('<pre><code class="language-go">package main\n\nfunc main() {\n\tfor i := 0; i &lt; 3; i++ {\n'
        '\t\treturn\n\t}\n}</code></pre>')


def test_an_article_is_highlighted_under_a_policy_of_own_scripts_with_its_picture_whole(
        db, server_factory, playwright_installed):  # noqa: F811
    db.clear()
    add_article(db, "code", image="/img/go.svg",
                text=f"<p>Пример</p>{CODE}<script>window.inlineRan = true</script>")
    server = server_factory()
    result = subprocess.run(["node", "reading_flow.mjs", server.base + "/article/code", str(ARTIFACTS)],
                            cwd=BROWSER_DIR, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr + server.log()
    assert "reading flow passed" in result.stdout
