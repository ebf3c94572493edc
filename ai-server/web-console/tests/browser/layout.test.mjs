// Every page of the console in every language, at desktop and phone width,
// against the built test server with a model installed: no word of any
// visible text is split across two lines, nothing is clipped, every character
// has a glyph and every control's text a contrast of at least 4.5:1. The
// frame's layout: on a phone the navigation is as tall as its items, on a
// desktop the sidebar stays in view beside a long page. axe-core, as the lock
// file pins it, finds nothing above minor on any page in English and German.
//
//   TAVRIN_TEST_SERVER_BINARY=… TAVRIN_SERVER_FIXTURE=… TAVRIN_STANDIN_ENGINE=… node --test tests/browser/layout.test.mjs
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import {
  accessibilityFindings, api, assertGlyphsCovered, assertNoOverflow, binary, brokenWords, launchOptions, lowContrastControls, screenshots,
  startServer, useLanguage, watchedPage,
} from "./support.mjs";

const languages = ["cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv"];
const dictionaries = Object.fromEntries(languages.map((code) =>
  [code, JSON.parse(readFileSync(new URL(`../../src/locales/${code}.json`, import.meta.url), "utf8"))]));
const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
const password = "correct horse battery";
// This build has no catalog service and no updater: those calls answer 503.
const expectedStatuses = /status of (401|403|429|503)/;

// Each page and tab by its address, with the page name its heading shows.
const views = [
  ["/overview", "overview"], ["/models/mine", "models"], ["/models/catalog", "models"], ["/queue", "queue"],
  ["/queue/history", "queue"], ["/settings/general", "settings"], ["/settings/server", "settings"], ["/settings/https", "settings"],
  ["/settings/storage", "settings"], ["/settings/security", "settings"], ["/updates", "updates"], ["/updates/history", "updates"],
  ["/about", "about"], ["/about/licenses", "about"],
];

// Until no request of the page has been open for a quarter second: the
// screen shows what its calls answered.
function settling(page) {
  let open = 0;
  let quietSince = Date.now();
  const start = () => open++;
  const end = () => {
    open = Math.max(0, open - 1);
    if (open === 0) quietSince = Date.now();
  };
  page.on("request", start);
  page.on("requestfinished", end);
  page.on("requestfailed", end);
  return async () => {
    quietSince = Math.max(quietSince, Date.now());
    for (let waited = 0; waited < 10000 && (open > 0 || Date.now() - quietSince < 250); waited += 50)
      await page.waitForTimeout(50);
  };
}

// The words split and the controls hard to read at each size, as
// "language size label: what"; clipped text and missing glyphs fail at once.
async function splitWords(page, label, found) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    const broken = await brokenWords(page, "body");
    const faint = await lowContrastControls(page);
    if (broken.length || faint.length) {
      if (broken.length) found.push(`${label} ${size.width}: ${broken.join(", ")}`);
      if (faint.length) found.push(`${label} ${size.width} contrast: ${faint.join(", ")}`);
      if (screenshots) await page.screenshot({ path: join(screenshots, `words-${label.replaceAll(/[ /]+/g, "-")}-${size.width}.png`), fullPage: true });
    }
    await assertNoOverflow(page, `${label} ${size.width}`);
    await assertGlyphsCovered(page, `${label} ${size.width}`);
  }
}

// The sidebar's box and the page's scroll position.
const frame = (page) => page.evaluate(() => {
  const box = document.querySelector(".sidebar").getBoundingClientRect();
  const nav = document.querySelector(".sidebar nav").getBoundingClientRect();
  return { top: Math.round(box.top) || 0, bottom: box.bottom, height: Math.round(box.height), navBottom: nav.bottom, scrolled: window.scrollY, page: document.documentElement.scrollHeight };
});

describe("every page in every language", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE) && "the fixture programs are not set",
}, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ models: ["m1"] });
    // One finished job, so that the queue's history shows its table.
    const job = await api(server.origin, "POST", "/jobs", {
      kind: "inference", priority: "background", request: { model: "m1", messages: [{ role: "user", content: "Hello" }], max_tokens: 8 },
    }, { authorization: "Bearer " + server.clientKey });
    assert.ok(job.status >= 200 && job.status < 300, JSON.stringify(job.body));
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Without a password: the settings item carries its security warning, the narrowest navigation row.
  it("splits no word of any page, and axe-core finds nothing above minor on any in English and German", async () => {
    const context = await browser.newContext({ viewport: sizes[0] });
    const { page, problems } = await watchedPage(context, server.origin, expectedStatuses);
    const settle = settling(page);
    await page.goto(server.origin + "/overview");
    await page.locator(".warning-button").waitFor();
    const found = [];
    for (const code of languages) {
      await useLanguage(page, code);
      for (const [path, name] of views) {
        await page.evaluate((path) => {
          history.pushState(null, "", path);
          window.dispatchEvent(new PopStateEvent("popstate"));
        }, path);
        await page.locator("h1", { hasText: dictionaries[code]["ui." + name] }).waitFor();
        if (path === "/about/licenses") await page.locator(".licenses details").first().waitFor();
        // Client keys are required and no password is set: a model's test says what to do instead.
        if (path === "/models/mine") {
          const card = page.locator('[data-model="m1"]');
          await card.getByRole("button", { name: dictionaries[code]["ui.test"], exact: true }).click();
          await card.locator(".key-required").getByText(dictionaries[code]["ui.auth.keyRequired"]).waitFor();
        }
        await settle();
        await splitWords(page, `${code} ${path}`, found);
        if (code === "en" || code === "de")
          for (const finding of await accessibilityFindings(page)) found.push(`${code} ${path} axe: ${finding}`);
      }
      await page.setViewportSize(sizes[0]);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps the navigation as tall as its items on a phone, and the sidebar in view on a desktop", async () => {
    const context = await browser.newContext({ viewport: sizes[1] });
    const { page, problems } = await watchedPage(context, server.origin, expectedStatuses);
    // A page shorter than the window: below its last item the navigation holds only the version line and the padding.
    await page.goto(server.origin + "/queue");
    await page.locator("main .empty, main table.jobs").first().waitFor();
    const phone = await frame(page);
    assert.ok(phone.page <= sizes[1].height, "the page is short");
    assert.ok(phone.bottom - phone.navBottom < 64, `${Math.round(phone.bottom - phone.navBottom)} px below the navigation`);
    if (screenshots) await page.screenshot({ path: join(screenshots, "frame-phone-390.png") });

    await page.setViewportSize(sizes[0]);
    await page.goto(server.origin + "/about/licenses");
    await page.locator(".licenses details").first().waitFor();
    // Every licence text open: a page many windows long.
    await page.evaluate(() => {
      for (const details of document.querySelectorAll(".licenses details")) details.open = true;
      window.scrollTo(0, document.documentElement.scrollHeight);
    });
    const desktop = await frame(page);
    assert.ok(desktop.page > sizes[0].height * 2 && desktop.scrolled > sizes[0].height, "the licence page is long and scrolled");
    assert.deepEqual([desktop.top, desktop.height], [0, sizes[0].height], "the sidebar fills the window beside the scrolled page");
    if (screenshots) await page.screenshot({ path: join(screenshots, "frame-desktop-scrolled-1280.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("splits no word of the sign-in page, and axe-core finds nothing above minor there", async () => {
    const security = await api(server.origin, "GET", "/security");
    const set = await api(server.origin, "PUT", "/security/password", { revision: security.body.revision, enabled: true, username: "admin", password });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    const context = await browser.newContext({ viewport: sizes[0] });
    const { page, problems } = await watchedPage(context, server.origin);
    await page.goto(server.origin + "/login");
    const found = [];
    for (const code of languages) {
      await useLanguage(page, code);
      await page.locator("h1", { hasText: dictionaries[code]["ui.auth.signInTitle"] }).waitFor();
      await splitWords(page, `${code} /login`, found);
      if (code === "en" || code === "de")
        for (const finding of await accessibilityFindings(page)) found.push(`${code} /login axe: ${finding}`);
      await page.setViewportSize(sizes[0]);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
