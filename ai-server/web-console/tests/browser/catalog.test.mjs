// The catalog page against loopback fakes of the model hub and the engine's
// release list at their limits, in Debian's chromium: an hour of the page
// left open (in virtual time) asks no source, and a refresh pressed ten times
// asks the release list at most once; a slow hub's first listing says it is
// loading until its offers come; a release list rate-limited from the start
// leaves the hub's offers listed and says when it is asked again; two
// downloads under way show on the overview and on My models; a download
// interrupted by a restart of the server shows the bytes it kept, and Retry
// completes it.
//
//   TAVRIN_TEST_SERVER_BINARY=… TAVRIN_FAKE_PUBLIC_SOURCES=… node --test tests/browser/catalog.test.mjs
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { binary, launchOptions, startPublicSources, startServer, watchedPage } from "./support.mjs";

const english = JSON.parse(readFileSync(new URL("../../src/locales/en.json", import.meta.url), "utf8"));
const skip = !(binary && process.env.TAVRIN_FAKE_PUBLIC_SOURCES) && "the fake public sources are not set";

// The fakes and a server on them, and chromium; all stopped after.
function world(args) {
  const it = {};
  before(async () => {
    it.sources = await startPublicSources(args);
    it.server = await startServer({ env: it.sources.env });
    it.browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await it.browser?.close();
    await it.server?.stop();
    await it.sources?.stop();
  });
  return it;
}

const releaseListRequests = async (sources) =>
  (await (await fetch(sources.env.TAVRIN_ENGINE_RELEASES_URL + "/fake/release-list-requests")).json()).count;

describe("the catalog page left open", { skip }, () => {
  const w = world([]);

  it("asks no source in 62 minutes, and its refresh asks the release list at most once in ten", async () => {
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    const refreshes = [];
    let polls = 0;
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (path === "/api/v1/catalog/refresh") refreshes.push(request.method());
      if (path === "/api/v1/catalog") polls++;
    });
    await page.goto(w.server.origin + "/models/catalog");
    await page.locator('[data-offer="Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M"]').waitFor();
    assert.deepEqual(refreshes, ["POST"], "the page's opening");

    // 62 minutes of the page's clocks, run as fast as its requests let them: every 4-second cycle polls the server.
    const cdp = await context.newCDPSession(page);
    const expired = new Promise((done) => cdp.once("Emulation.virtualTimeBudgetExpired", done));
    const started = await page.evaluate(() => Date.now());
    await cdp.send("Emulation.setVirtualTimePolicy", { policy: "pauseIfNetworkFetchesPending", budget: 62 * 60 * 1000 });
    await expired;
    const elapsed = (await page.evaluate(() => Date.now())) - started;
    await cdp.send("Emulation.setVirtualTimePolicy", { policy: "advance" });
    assert.ok(elapsed >= 62 * 60 * 1000, `the page's clock moved ${elapsed} ms`);
    // Its timers ran with it: the cycle read the catalog kept every 4 seconds.
    assert.ok(polls >= (62 * 60) / 4 - 5, `${polls} reads of the catalog`);
    assert.deepEqual(refreshes, ["POST"], "no refresh on a clock");
    assert.ok((await releaseListRequests(w.sources)) <= 2);

    // Pressed ten times in a row: ten refreshes of the hub's listing, the release list kept.
    const button = page.locator(".catalog-refresh").getByRole("button", { name: english["ui.refresh"], exact: true });
    for (let i = 0; i < 10; i++) {
      const answered = page.waitForResponse((response) => new URL(response.url()).pathname === "/api/v1/catalog/refresh");
      await button.click();
      assert.equal((await answered).status(), 200);
      await page.locator(".catalog-refresh button:not([disabled])").waitFor();
    }
    assert.equal(refreshes.length, 11);
    assert.equal(await releaseListRequests(w.sources), 1);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the catalog's first page from a slow hub", { skip }, () => {
  const w = world(["--answer-delay", "500", "--repositories", "12"]);

  it("says the list is coming until its offers come", async () => {
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    const opened = Date.now();
    await page.goto(w.server.origin + "/models/catalog");
    const loading = page.getByRole("status").filter({ hasText: english["ui.mc.catalogLoading"] });
    await loading.waitFor();
    assert.equal(await page.getByText(english["ui.mc.emptyClass"], { exact: true }).count(), 0, "no empty class while it comes");
    await page.locator('[data-offer="fake--tiny-0-GGUF-Q4_K_M"]').waitFor({ timeout: 60000 });
    const shown = Date.now() - opened;
    await loading.waitFor({ state: "detached" });
    // A measure for the report, not a limit: the machine may be loaded.
    console.log(`# offers of 12 repositories at 500 ms an answer shown ${shown} ms after the page was opened`);
    assert.ok((await page.locator("[data-offer]").count()) >= 10);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("the catalog with the release list rate-limited from the start", { skip }, () => {
  const w = world(["--release-rate-limited"]);

  it("lists the hub's offers and says when the release list is asked again", async () => {
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    await page.goto(w.server.origin + "/models/catalog");
    await page.locator('[data-offer="Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M"]').waitFor();
    const state = page.locator(".engine-state");
    await state.waitFor();
    const text = await state.innerText();
    assert.ok(text.startsWith(english["ui.mc.releasesRateLimited"]), text);
    assert.ok(text.includes(english["ui.mc.nextAttempt"].split("{time}")[0]), text);
    assert.ok(text.endsWith(english["ui.mc.engineNone"]), text);
    assert.ok(!text.includes(english["ui.mc.hubRateLimited"]), "the hub is not blamed");
    assert.equal(await page.locator(".error-banner").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// The hub's model files stop halfway (--held) until the test lets them go.
describe("downloads under way, and one across a restart of the server", { skip }, () => {
  const w = world(["--held"]);
  const api = async (method, path, body) => {
    const response = await fetch(w.server.origin + "/api/v1" + path, {
      method, headers: { "content-type": "application/json", origin: w.server.origin }, body: body && JSON.stringify(body),
    });
    return response.json();
  };
  // An installation started as the dialog starts one, and the bytes it holds once its model file stops halfway.
  const install = async (offer) => {
    await api("POST", "/catalog/refresh", {});
    const plan = await api("POST", "/installations/preview", { offer });
    const started = await api("POST", "/installations", { offer, plan_token: plan.plan_token, ...(plan.model && plan.engine ? { engine: plan.engine.id } : {}) });
    const held = plan.total_download_bytes - plan.model_download_bytes + Math.floor(plan.model_download_bytes / 2);
    return { id: started.id, target: offer, held };
  };
  const operation = async (id) => (await api("GET", "/operations")).data.find((o) => o.id === id);
  const reached = async ({ id, held }) => {
    for (let i = 0; i < 600 && (await operation(id))?.bytes !== held; i++) await new Promise((done) => setTimeout(done, 100));
    assert.equal((await operation(id)).bytes, held, JSON.stringify(await operation(id)));
  };
  const qwen = "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M";
  let first;

  it("shows two downloads with their progress on the overview and on My models, and asks for no first model", async () => {
    first = await install(qwen);
    await reached(first);
    // The server installs one component at a time: the second waits, running, until the first is done.
    const second = { ...(await install("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q8_0")), held: 0 };
    assert.equal((await operation(second.id)).status, "running");
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    for (const path of ["/overview", "/models/mine"]) {
      await page.goto(w.server.origin + path);
      const rows = page.locator("[data-install]");
      await rows.nth(1).waitFor();
      assert.equal(await rows.count(), 2, path);
      for (const [install, state] of [[first, "ui.mc.downloading"], [second, "ui.mc.preparing"]]) {
        const row = page.locator(`[data-install="${install.target}"]`);
        const bar = row.locator("progress");
        await page.waitForFunction(([node, value]) => node.value === value, [await bar.elementHandle(), install.held]);
        assert.ok(Number(await bar.getAttribute("max")) > install.held, path);
        await row.getByText(english[state], { exact: true }).waitFor();
      }
      await page.getByText(english["ui.mc.firstModelComing"]).waitFor();
      assert.equal(await page.getByText(english["ui.mc.noInstalled"]).count(), 0, path);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the bytes a download kept across a restart, and Retry completes it", async () => {
    await w.server.restart();
    const kept = await operation(first.id);
    assert.deepEqual([kept.status, kept.error, kept.bytes], ["failed", "SERVER_RESTARTED", first.held]);
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    await page.goto(w.server.origin + "/models/catalog");
    const card = page.locator(`[data-offer="${qwen}"]`);
    await card.getByRole("button", { name: english["ui.mc.follow"] }).click();
    const dialog = page.locator(".download-dialog");
    await dialog.getByText(english["ui.mc.interrupted"], { exact: true }).waitFor();
    assert.equal(await dialog.getByText(english["ui.error"], { exact: true }).count(), 0, "an interruption is no failure");
    await dialog.getByText(english["ui.mc.stoppedWhy"]).waitFor();
    await dialog.getByText(english["ui.mc.resumes"]).waitFor();
    assert.equal(Number(await dialog.locator("progress").getAttribute("value")), first.held);
    await fetch(w.sources.env.TAVRIN_FAKE_HELD_FILES + "/fake/release-held");
    await dialog.getByRole("button", { name: english["ui.retry"], exact: true }).click();
    await dialog.getByRole("button", { name: english["ui.download"], exact: true }).click();
    await dialog.getByText(english["ui.mc.completed"], { exact: true }).waitFor({ timeout: 60000 });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

