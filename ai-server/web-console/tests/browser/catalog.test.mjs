// The catalog page against loopback fakes of the model hub and the engine's
// release list at their limits, in Debian's chromium: an hour of the page
// left open (in virtual time) asks no source, and a refresh pressed ten times
// asks the release list at most once; a slow hub's first listing says it is
// loading until its offers come; a release list rate-limited from the start
// leaves the hub's offers listed and says when it is asked again; two
// downloads under way show on the overview and on My models; a download
// interrupted by a restart of the server goes on by itself, shown on the
// overview meanwhile; one whose host fails says which attempt comes, when and
// why.
//
//   TAVRIN_TEST_SERVER_BINARY=… TAVRIN_FAKE_PUBLIC_SOURCES=… node --test tests/browser/catalog.test.mjs
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { api, assertAccessibleInLanguages, binary, launchOptions, startPublicSources, startServer, watchedPage } from "./support.mjs";

const english = JSON.parse(readFileSync(new URL("../../src/locales/en.json", import.meta.url), "utf8"));
const skip = !(binary && process.env.TAVRIN_FAKE_PUBLIC_SOURCES) && "the fake public sources are not set";

// The fakes and a server on them (with `env` besides theirs), and chromium; all stopped after.
function world(args, env = {}) {
  const it = {};
  before(async () => {
    it.sources = await startPublicSources(args);
    it.server = await startServer({ env: { ...it.sources.env, ...env } });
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

// Installations on a world's server, started and followed as the console does.
function managed(w) {
  const call = async (method, path, body) => (await api(w.server.origin, method, path, body)).body;
  // An installation started as the dialog starts one, and the bytes it holds once its model file stops halfway.
  const install = async (offer) => {
    await call("POST", "/catalog/refresh", {});
    const plan = await call("POST", "/installations/preview", { offer });
    const started = await call("POST", "/installations", { offer, plan_token: plan.plan_token, ...(plan.model && plan.engine ? { engine: plan.engine.id } : {}) });
    const held = plan.total_download_bytes - plan.model_download_bytes + Math.floor(plan.model_download_bytes / 2);
    return { id: started.id, target: offer, held };
  };
  const operation = async (id) => (await call("GET", "/operations")).data.find((o) => o.id === id);
  // The operation once `wanted` holds of it.
  const until = async (id, wanted) => {
    for (let i = 0; i < 600 && !wanted(await operation(id)); i++) await new Promise((done) => setTimeout(done, 100));
    const found = await operation(id);
    assert.ok(wanted(found), JSON.stringify(found));
    return found;
  };
  return { api, install, operation, until };
}

const qwen = "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M";

// The hub's model files stop halfway (--held) until the test lets them go.
describe("downloads under way, and one across a restart of the server", { skip }, () => {
  const w = world(["--held"]);
  const { install, operation, until } = managed(w);
  const reached = ({ id, held }) => until(id, (o) => o?.bytes === held);
  let first;
  let second;

  it("shows two downloads with their progress on the overview and on My models, and asks for no first model", async () => {
    first = await install(qwen);
    await reached(first);
    // The server installs one component at a time: the second waits, running, until the first is done.
    second = { ...(await install("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q8_0")), held: 0 };
    assert.equal((await operation(second.id)).status, "running");
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    for (const path of ["/overview", "/models/mine"]) {
      await page.goto(w.server.origin + path);
      const rows = page.locator("[data-install]");
      await rows.nth(1).waitFor();
      assert.equal(await rows.count(), 2, path);
      // The second says it waits for the first, not that it prepares.
      for (const [install, state] of [[first, "ui.mc.downloading"], [second, "ui.mc.waitingTurn"]]) {
        const row = page.locator(`[data-install="${install.target}"]`);
        const bar = row.locator("progress");
        await page.waitForFunction(([node, value]) => node.value === value, [await bar.elementHandle(), install.held]);
        assert.ok(Number(await bar.getAttribute("max")) > install.held, path);
        await row.getByText(english[state], { exact: true }).waitFor();
      }
      await page.getByText(english["ui.mc.firstModelComing"]).waitFor();
      assert.equal(await page.getByText(english["ui.mc.noInstalled"]).count(), 0, path);
      await assertAccessibleInLanguages(page, `${path} with two downloads`);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("goes on by itself after a restart, from the bytes it kept, shown on the overview meanwhile", async () => {
    await w.server.restart();
    // Resumed at once, and held again by the host: a Range from the kept bytes, answered with nothing.
    const resumed = await until(first.id, (o) => o?.status === "running" && typeof o.resumed_at === "number" && o.bytes === first.held);
    assert.equal(resumed.error, null);
    assert.equal((await operation(second.id)).status, "running", "the second waits its turn again");
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    await page.goto(w.server.origin + "/overview");
    const row = page.locator(`[data-install="${qwen}"]`);
    await row.getByText(english["ui.mc.resumedAfterRestart"], { exact: true }).waitFor();
    await row.getByText(english["ui.mc.downloading"], { exact: true }).waitFor();
    assert.equal(Number(await row.locator("progress").getAttribute("value")), first.held);
    assert.equal(await page.getByText(english["ui.mc.interrupted"], { exact: true }).count(), 0, "nothing waits for a Retry");
    await fetch(w.sources.env.TAVRIN_FAKE_HELD_FILES + "/fake/release-held");
    // Both complete without a press, and leave the list.
    await until(first.id, (o) => o?.status === "completed");
    await until(second.id, (o) => o?.status === "completed");
    await row.waitFor({ state: "detached", timeout: 30000 });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// The host of the model files answers 503 once; the server waits ten minutes before the next attempt.
describe("a download whose host fails", { skip }, () => {
  const w = world(["--failing", "1"], { TAVRIN_TEST_DOWNLOAD_RETRY_MS: "600000" });
  const { install, until } = managed(w);

  it("says on the overview and in the dialog which attempt comes, in how long and why, until it is cancelled", async () => {
    const { id } = await install(qwen);
    await until(id, (o) => o?.retry?.attempt === 2);
    const context = await w.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, w.server.origin);
    await page.goto(w.server.origin + "/overview");
    const row = page.locator(`[data-install="${qwen}"]`);
    const said = (text) => {
      const attempt = english["ui.mc.retryIn"].replace("{attempt}", "2").replace("{attempts}", "2");
      assert.ok(text.startsWith(attempt.slice(0, attempt.indexOf("{time}"))), text);
      assert.match(text, / [0-9]+ min [0-9]+ s\. /);
      assert.ok(text.includes(english["ui.mc.retryHostError"].replace("{status}", "503")), text);
      assert.ok(text.endsWith("DOWNLOAD_FAILED"), text);
    };
    await row.locator(".retry-note").waitFor();
    said(await row.locator(".retry-note").innerText());
    await row.getByText(english["ui.mc.downloading"], { exact: true }).waitFor();
    await row.getByRole("button", { name: english["ui.mc.follow"] }).click();
    const dialog = page.locator(".download-dialog");
    await dialog.locator(".retry-note").waitFor();
    said(await dialog.locator(".retry-note").innerText());
    await assertAccessibleInLanguages(page, "the download dialog waiting to try again", "[aria-modal=true]");
    await dialog.getByRole("button", { name: english["ui.cancel"], exact: true }).click();
    await dialog.getByText(english["ui.mc.cancelled"], { exact: true }).waitFor({ timeout: 30000 });
    await assertAccessibleInLanguages(page, "the download dialog cancelled", "[aria-modal=true]");
    assert.equal(await dialog.locator(".retry-note").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
