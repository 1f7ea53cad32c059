// Walks the administration as a person would, in Debian's Chromium:
// a tag, an article with that tag, the public pages, an edit, unpublishing
// and deletion. Usage: node admin_flow.mjs BASE_URL USER PASSWORD ARTIFACT_DIR
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";

const [base, user, password, artifacts] = process.argv.slice(2);
mkdirSync(artifacts, { recursive: true });

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("which", [name]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH; set CHROMIUM");
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const browser = await chromium.launch({
  executablePath: chromiumPath(),
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const context = await browser.newContext({ httpCredentials: { username: user, password } });
  const page = await context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });

  // A new tag.
  await page.goto(`${base}/admin/tag/add`);
  await shot("tag_add");
  await page.fill("#tag", "Браузер");
  await page.fill("#url", "browser");
  await Promise.all([page.waitForURL(`${base}/admin/tag`), page.click("button.button--primary")]);
  await shot("tag_list");
  check((await page.textContent("main")).includes("Браузер"), "the tag list lacks the new tag");

  // A new article with that tag.
  await page.goto(`${base}/admin/article/add`);
  await page.fill("#title", "Статья из браузера");
  await page.fill("#url", "from-browser");
  await page.fill("#preview_text", "Анонс статьи из браузера");
  await page.fill("#text", "<p>Текст статьи из браузера.</p>");
  await page.fill("#image", "/img/go.svg");
  await page.fill("#publish_time", "2030-01-02");
  await page.check("input[name=is_active]");
  await page.check("label.tags-field__tag:has-text('Браузер') input");
  await shot("article_add");
  await Promise.all([page.waitForURL(`${base}/admin`), page.click("button[value=save]")]);
  await shot("article_list");
  check((await page.textContent("main")).includes("Статья из браузера"), "the article list lacks the article");

  // Public pages show it.
  for (const url of ["/", "/tag/browser", "/article/from-browser"]) {
    const answer = await page.goto(`${base}${url}`);
    check(answer.status() === 200, `${url} answered ${answer.status()}`);
    check((await page.content()).includes("Статья из браузера"), `${url} lacks the article`);
  }

  // Edit the title.
  await page.goto(`${base}/admin`);
  const editHref = await page.getAttribute("a.table__title:has-text('Статья из браузера')", "href");
  await page.goto(`${base}${editHref}`);
  await shot("article_edit");
  await page.fill("#title", "Статья из браузера, правка");
  await Promise.all([page.waitForURL(`${base}/admin`), page.click("button[value=save]")]);
  await page.goto(`${base}/article/from-browser`);
  check((await page.content()).includes("Статья из браузера, правка"), "the edit is not on the public page");

  // Unpublish: the public page becomes not found.
  await page.goto(`${base}${editHref}`);
  await page.uncheck("input[name=is_active]");
  await Promise.all([page.waitForURL(`${base}/admin`), page.click("button[value=save]")]);
  const gone = await page.goto(`${base}/article/from-browser`);
  check(gone.status() === 404, `the unpublished article answered ${gone.status()}`);

  // Delete it.
  await page.goto(`${base}${editHref.replace("/edit/", "/delete/")}`);
  await shot("article_delete");
  await Promise.all([page.waitForURL(`${base}/admin`), page.click("form button")]);
  check(!(await page.textContent("main")).includes("Статья из браузера"), "the deleted article is still listed");
  console.log("browser flow passed");
} finally {
  await browser.close();
}
