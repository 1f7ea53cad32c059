// An article page as a reader's Chromium shows it: code blocks coloured by
// the highlighter, no script but the site's own allowed to run, the picture
// shown whole. Usage: node reading_flow.mjs ARTICLE_URL ARTIFACT_DIR
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";

const [articleURL, artifacts] = process.argv.slice(2);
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
  for (const colorScheme of ["light", "dark"]) {
    const context = await browser.newContext({ colorScheme });
    const page = await context.newPage();
    const failed = [];
    page.on("requestfailed", (request) => failed.push(request.url()));
    page.on("pageerror", (error) => failed.push(`page error: ${error.message}`));
    await page.addInitScript(() => {
      window.__blocked = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__blocked.push(e.violatedDirective));
    });
    await page.goto(articleURL, { waitUntil: "load" });
    await page.waitForSelector("pre code.hljs", { timeout: 10000 });
    await page.screenshot({ path: path.join(artifacts, `article_${colorScheme}.png`), fullPage: true });

    const seen = await page.evaluate(() => ({
      keywords: document.querySelectorAll("pre code [class^='hljs-']").length,
      inlineRan: window.inlineRan === true,
      blocked: window.__blocked,
      fit: getComputedStyle(document.querySelector(".post__image")).objectFit,
      codeColour: getComputedStyle(document.querySelector("pre code .hljs-keyword")).color,
    }));
    console.log(colorScheme, JSON.stringify(seen));
    check(failed.length === 0, `failed: ${failed.join(", ")}`);
    check(seen.keywords > 0, "the code block was not highlighted");
    check(!seen.inlineRan, "an inline script in the article ran");
    check(seen.blocked.length > 0 && seen.blocked.every((d) => d.startsWith("script-src")),
          `expected only script-src violations: ${seen.blocked}`);
    check(seen.fit === "contain", `the picture is cropped: object-fit ${seen.fit}`);
    globalThis[`colour_${colorScheme}`] = seen.codeColour;
    await context.close();
  }
  check(globalThis.colour_light !== globalThis.colour_dark, "the code keeps its light colours in the dark theme");
  console.log("reading flow passed");
} finally {
  await browser.close();
}
