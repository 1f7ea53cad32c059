// Walks the administration as a person would, in Debian's Chromium:
// a tag, an article with that tag, the public pages, an edit, unpublishing
// and deletion; then the owner's desk: URL from the title, uploads, live
// and draft previews, the saved notice, the unsaved-change warning, the list
// filter, the metrics history and the pages on a phone.
// Usage: node admin_flow.mjs BASE_URL USER PASSWORD ARTIFACT_DIR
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

const NOT_AN_IMAGE = "Можно загрузить только картинку PNG, JPEG, WebP или GIF";
const TOO_LARGE = "Файл больше 4 МиБ: выберите картинку поменьше";
// A red 2x2 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64");
const SVG = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"><rect width="2" height="2"/></svg>');

async function noSidewaysScroll(page, what) {
  const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  check(scroll === inner, `${what}: scroll width ${scroll} at a viewport of ${inner}`);
}

async function imageLoaded(frameOrPage, selector) {
  const image = frameOrPage.locator(selector).first();
  await image.waitFor();
  await frameOrPage.waitForFunction((s) => {
    const img = document.querySelector(s);
    return img && img.complete && img.naturalWidth > 0;
  }, selector);
}

// Requests beside the page's own carry the login themselves.
function adminGet(context, url, headers = {}) {
  const login = "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
  return context.request.get(`${base}${url}`, { headers: { Authorization: login, ...headers } });
}

async function deskFlow(context, page, shot) {
  let warnedBeforeLeaving = false;
  page.on("dialog", (dialog) => {
    if (dialog.type() === "beforeunload") warnedBeforeLeaving = true;
    dialog.accept();
  });

  // The URL follows a Russian title until the owner changes it.
  await page.goto(`${base}/admin/article/add`);
  await page.fill("#title", "Черновик с картинкой: ёж и щука!");
  check(await page.inputValue("#url") === "chernovik-s-kartinkoy-ezh-i-schuka", `proposed URL ${await page.inputValue("#url")}`);
  const counter = (await page.textContent("#title ~ .field__counter")).trim();
  check(counter === "32 / 255", `the title's counter says ${counter}`);

  // An image into the text and one into the image field, both seen in the live preview.
  await page.setInputFiles("#text-image-file", { name: "red.png", mimeType: "image/png", buffer: PNG });
  await page.waitForFunction(() => document.querySelector("#text").value.includes('<img src="/uploads/'));
  // The script tries to act with the owner's login; inside the preview it
  // must not (once published it is the owner's own page and may).
  await page.fill("#text", (await page.inputValue("#text")) + "\n<p>Текст черновика.</p>" +
    "<script>try { parent.document.title = 'pwned'; } catch (e) {} fetch('/admin/tag/add', {method: 'POST', credentials: 'include', body: new URLSearchParams({tag: 'pwned', url: 'pwned'})});</script>");
  await page.setInputFiles("#image-file", { name: "cover.png", mimeType: "image/png", buffer: PNG });
  await page.waitForFunction(() => document.querySelector("#image").value.startsWith("/uploads/"));
  const imageURL = await page.inputValue("#image");
  check(/^\/uploads\/\d{4}\/\d\d\/[0-9a-f]{32}\.png$/.test(imageURL), `uploaded image URL ${imageURL}`);
  await page.fill("#publish_time", "2031-05-06");
  await page.check("label.tags-field__tag:has-text('Браузер') input");
  const preview = page.frameLocator("#preview");
  await preview.locator(".post__body >> text=Текст черновика.").waitFor();
  await imageLoaded(page.frame({ name: "preview" }), ".post__body img");
  await imageLoaded(page.frame({ name: "preview" }), ".post__image");
  check((await preview.locator(".preview-banner").textContent()).includes("Черновик"), "the live preview lacks the draft banner");
  check(await page.title() === "Администрирование", "a script in the text reached the editor");

  // Refusals, with their messages; the field keeps its image.
  await page.setInputFiles("#image-file", { name: "drawing.svg", mimeType: "image/svg+xml", buffer: SVG });
  await page.locator(`#image-file ~ * >> text=${NOT_AN_IMAGE}`).or(page.locator(`.upload__message:has-text("${NOT_AN_IMAGE}")`)).first().waitFor();
  await page.setInputFiles("#text-image-file",
    { name: "huge.png", mimeType: "image/png", buffer: Buffer.concat([PNG, Buffer.alloc(4 * 1024 * 1024)]) });
  await page.locator(`.upload__message:has-text("${TOO_LARGE}")`).waitFor();
  check(await page.inputValue("#image") === imageURL, "a refused upload changed the image field");
  await shot("desk_editor");

  // Saved as a draft: the list says so, the public address does not show it, the preview does.
  await Promise.all([page.waitForURL(`${base}/admin`), page.click("button[value=save]")]);
  await page.locator("#saved-notice:visible").waitFor();
  const row = page.locator("tr.article-row", { hasText: "Черновик с картинкой" });
  const editHref = await row.locator("a.table__title").getAttribute("href");
  const id = editHref.split("/").pop();
  const hidden = await page.goto(`${base}/article/chernovik-s-kartinkoy-ezh-i-schuka`);
  check(hidden.status() === 404, `the draft's public address answered ${hidden.status()}`);
  const draft = await page.goto(`${base}/admin/article/preview/${id}`);
  check(draft.status() === 200, `the draft preview answered ${draft.status()}`);
  check((await page.textContent(".preview-banner")).includes("Черновик"), "the draft preview lacks its banner");
  check(await page.getAttribute("meta[name=robots]", "content") === "noindex, nofollow", "the draft preview may be indexed");
  await imageLoaded(page, ".post__body img");
  await shot("desk_draft_preview");
  const tags = await adminGet(context, "/admin/tag");
  check(tags.status() === 200 && (await tags.text()).includes("Браузер"), "the tag list did not answer");
  check(!(await tags.text()).includes("pwned"), "a script in the preview changed the administration");

  // Apply and Ctrl+S stay on the page and say that they saved; leaving with changes warns.
  await page.goto(`${base}${editHref}`);
  await page.check("input[name=is_active]");
  await Promise.all([page.waitForLoadState("load"), page.waitForNavigation(), page.click("button[value=apply]")]);
  check(page.url() === `${base}${editHref}`, `Apply went to ${page.url()}`);
  await page.locator("#saved-notice:visible").waitFor();
  await page.click("#title");
  await page.keyboard.press("End");
  await page.keyboard.type(" (правка)");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Control+s")]);
  await page.locator("#saved-notice:visible").waitFor();
  check(await page.inputValue("#title") === "Черновик с картинкой: ёж и щука! (правка)", "Ctrl+S did not apply the title");
  await page.click("#preview_text");
  await page.keyboard.type("Несохранённый анонс");
  await page.goto(`${base}/admin`);
  check(warnedBeforeLeaving, "leaving the editor with changes gave no warning");

  // Published now: the public page shows the uploaded images.
  const published = await page.goto(`${base}/article/chernovik-s-kartinkoy-ezh-i-schuka`);
  await shot("desk_published");
  check(published.status() === 200, `the published article answered ${published.status()}`);
  await imageLoaded(page, ".post__body img");
  await imageLoaded(page, ".post__image");

  // The list filters by title and tag and counts both kinds.
  await page.goto(`${base}/admin`);
  await page.fill("#filter-title", "ёж и щука");
  check(await page.locator("tr.article-row:visible").count() === 1, "the title filter left other rows");
  await page.fill("#filter-title", "");
  await page.selectOption("#filter-tag", "Браузер");
  check(await page.locator("tr.article-row:visible").count() === 1, "the tag filter left other rows");
  await page.selectOption("#filter-tag", "");
  check((await page.textContent(".list-bar__counts")).includes("Опубликовано: 1"), "the published count is wrong");

  // The metrics charts are full as soon as the page has its first answer.
  for (let tries = 0; tries < 40; tries++) {
    const answer = await adminGet(context, "/admin/metrics?history", { Accept: "application/json" });
    if ((await answer.json()).history.length >= 2) break;
    await page.waitForTimeout(500);
  }
  await page.goto(`${base}/admin/metrics`);
  await page.waitForFunction(() => !document.querySelector(".card .value").textContent.includes("…"));
  const points = await page.evaluate(() => charts.filter((c) => !c.own).map((c) => c.points.length));
  check(points.every((n) => n >= 2), `charts right after opening hold ${points} points`);
  check(await page.locator("a.admin-nav__link[href='/admin']").count() === 1, "the metrics page lacks the navigation");
  await shot("desk_metrics");

  // On a phone nothing scrolls sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const [name, url] of [["list", "/admin"], ["editor", editHref], ["metrics", "/admin/metrics"]]) {
    await page.goto(`${base}${url}`);
    await noSidewaysScroll(page, name);
    await shot(`phone_${name}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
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
  await deskFlow(context, page, shot);
  console.log("browser flow passed");
} finally {
  await browser.close();
}
