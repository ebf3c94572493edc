// The built test server on a temporary data folder, driven by Debian's
// chromium: sign-in, languages, the about page's licence module, the page
// policy and the layout at two window sizes; a test that wants a client key
// while no password is set; the models page, its catalog of the catalog
// service and of the public sources, and the queue.
//
//   TAVRIN_TEST_SERVER_BINARY=… node --test tests/browser/console.test.mjs
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import {
  api, assertAccessibleInLanguages, assertGlyphsCovered, assertTextAtLeast, assertNoOverflow, assertWholeWords, binary, launchOptions,
  screenshots, startFakeProgram, startPublicSources, startServer, walkDialog, watchedPage,
} from "./support.mjs";

const password = "correct horse battery";
const german = JSON.parse(readFileSync(new URL("../../src/locales/de.json", import.meta.url), "utf8"));
const english = JSON.parse(readFileSync(new URL("../../src/locales/en.json", import.meta.url), "utf8"));

// The fake catalog service: its TAVRIN_TEST_* lines for the server, and a stop.
async function startCatalog() {
  const folder = mkdtempSync(join(tmpdir(), "tavrin-catalog-"));
  const fake = await startFakeProgram(process.env.TAVRIN_FAKE_CATALOG, ["--folder", folder], "CATALOG_READY");
  return {
    env: Object.fromEntries(Object.entries(fake.env).filter(([name]) => name.startsWith("TAVRIN_TEST_"))),
    async stop() {
      await fake.stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

describe("web console in the browser", { skip: !binary && "TAVRIN_TEST_SERVER_BINARY is not set" }, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("opens without a password, and the licence module loads only on its tab", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    const scripts = [];
    page.on("request", (r) => scripts.push(new URL(r.url()).pathname));
    await page.goto(server.origin + "/about");
    await page.getByRole("heading", { name: "Tavrin AI Server" }).waitFor();
    assert.equal(scripts.some((p) => p.includes("ThirdPartyLicenses-")), false);
    await page.getByRole("tab", { name: "Third-party licenses" }).click().catch(async () => {
      await page.locator("[role=tab]").nth(1).click();
    });
    await page.locator(".licenses details").first().waitFor();
    assert.equal(new URL(page.url()).pathname, "/about/licenses");
    assert.equal(scripts.some((p) => p.includes("ThirdPartyLicenses-")), true);
    // A build that names no web site or contact address links to none.
    await page.getByRole("tab", { name: english["ui.aboutPresentation"] }).click();
    await page.locator(".publisher").waitFor();
    assert.equal(await page.locator(".publisher a").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // An empty data folder; the public sources are a closed port on this machine.
  it("leads a first run to the catalog, which says which source it cannot reach and why", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin, /status of (401|403|429|503)/);
    await page.goto(server.origin + "/overview");
    await page.getByText(english["ui.mc.noInstalled"], { exact: true }).waitFor();
    await page.getByRole("button", { name: english["ui.mc.browse"] }).click();
    await page.waitForURL((url) => url.pathname === "/models/catalog");
    // The page says it beside the fields that still work, and no message over the page repeats it.
    const note = page.locator(".catalog-source [role=alert]");
    await note.getByText("HUB_UNAVAILABLE", { exact: true }).waitFor();
    assert.match(await note.textContent(), new RegExp(english["ui.mc.hubUnreachable"]));
    for (const language of ["en", "de"]) {
      await page.evaluate((code) => localStorage.setItem("tavrin-locale", code), language);
      await page.reload();
      const dictionary = language === "de" ? german : english;
      await note.getByText("HUB_UNAVAILABLE", { exact: true }).waitFor();
      assert.ok((await note.textContent()).startsWith(dictionary["ui.mc.hubUnreachable"]));
      assert.equal(await page.locator(".error-banner").count(), 0, "no message repeats the page's note");
      for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(size);
        if (screenshots) await page.screenshot({ path: join(screenshots, `catalog-unreachable-${language}-${size.width}.png`), fullPage: true });
        await assertNoOverflow(page, `catalog unreachable ${language} ${size.width}`);
        await assertWholeWords(page, ".catalog-source", `catalog unreachable ${language} ${size.width}`);
      }
    }
    await page.evaluate(() => localStorage.setItem("tavrin-locale", "en"));
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("signs in, returns to the page asked for, and holds the session per tab", async () => {
    const security = await api(server.origin, "GET", "/security");
    const set = await api(server.origin, "PUT", "/security/password", {
      revision: security.body.revision, enabled: true, username: "admin", password,
    });
    assert.equal(set.status, 200, JSON.stringify(set.body));

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await page.goto(server.origin + "/settings/https");
    await page.waitForURL((url) => url.pathname === "/login");
    assert.equal(new URL(page.url()).searchParams.get("returnTo"), "/settings/https");
    // A first visit is no ended session.
    assert.equal(await page.getByText(english["ui.auth.sessionEnded"]).count(), 0);

    await page.locator("input[name=username]").fill("admin");
    await page.locator("input[name=password]").fill("wrong password");
    await page.locator("button[type=submit]").click();
    await page.getByText("Incorrect username or password. Try again.").waitFor();
    assert.equal(await page.locator("input[name=password]").inputValue(), "");

    const sent = [];
    page.on("request", (r) => r.url().includes("/api/v1/") && sent.push(r));
    await page.locator("input[name=username]").fill("  admin ");
    await page.locator("input[name=password]").fill(password);
    await page.locator("button[type=submit]").click();
    await page.waitForURL((url) => url.pathname === "/settings/https");
    const stored = await page.evaluate(() => [sessionStorage.getItem("tavrin-token"), sessionStorage.getItem("tavrin-csrf")]);
    assert.ok(stored[0] && stored[1]);
    await page.waitForTimeout(500);
    const status = sent.find((r) => new URL(r.url()).pathname === "/api/v1/status");
    assert.ok(status, "a status call after sign-in");
    const headers = await status.allHeaders();
    assert.equal(headers.authorization, "Bearer " + stored[0]);
    assert.equal(headers["x-csrf-token"], stored[1]);
    assert.equal(headers.cookie, undefined);

    // A session that ends while the console is open: the sign-in page says why it is shown, and
    // leads back where the administrator was.
    await page.evaluate(() => sessionStorage.setItem("tavrin-token", "ended"));
    await page.waitForURL((url) => url.pathname === "/login", { timeout: 15000 });
    await page.getByText(english["ui.auth.sessionEnded"]).waitFor();
    await page.locator("input[name=username]").fill("admin");
    await page.locator("input[name=password]").fill(password);
    await page.locator("button[type=submit]").click();
    await page.waitForURL((url) => url.pathname === "/settings/https");

    const second = await context.newPage();
    await second.goto(server.origin + "/overview");
    await second.waitForURL((url) => url.pathname === "/login");
    await second.close();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("switches every text to German at once, keeps it on reload and on the sign-in page", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await page.goto(server.origin + "/login?returnTo=%2Fsettings%2Fgeneral");
    await page.locator("input[name=username]").fill("admin");
    await page.locator("input[name=password]").fill(password);
    await page.locator("button[type=submit]").click();
    await page.waitForURL((url) => url.pathname === "/settings/general");
    if (screenshots) await page.screenshot({ path: join(screenshots, "settings-en-1280.png") });
    await assertNoOverflow(page, "en 1280");
    await page.locator("#settings-panel-general select").selectOption("de");
    await page.getByRole("heading", { name: "Einstellungen" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
    await page.reload();
    await page.getByRole("heading", { name: "Einstellungen" }).waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `settings-de-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `de ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator(".logout").click();
    await page.waitForURL((url) => url.pathname === "/login");
    const german = await page.evaluate(() => document.documentElement.lang);
    assert.equal(german, "de");
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `login-de-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `login de ${size.width}`);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("answers the 11th wrong attempt with the wait text", async () => {
    const context = await browser.newContext();
    const { page } = await watchedPage(context, server.origin);
    await page.goto(server.origin + "/login");
    for (let attempt = 1; attempt <= 11; attempt++) {
      await page.locator("input[name=username]").fill("admin");
      await page.locator("input[name=password]").fill("wrong " + attempt);
      await page.locator("button[type=submit]").click();
      await page.locator("button[type=submit]:not([disabled])").waitFor();
    }
    await page.getByText("Too many attempts. Please wait before trying again.").waitFor();
    await context.close();
  });
});

// Client keys are required (the fixture's setting); the first tests run without a password.
describe("one model installed, client keys required", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE) && "the fixture programs are not set",
}, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ models: ["m1"] });
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // No session can stand in for the key: the console says so beside the test and leads to the
  // security tab, and never shows a sign-in page that no account could pass.
  it("says what to do beside the test, and never offers a sign-in", async () => {
    const security = await api(server.origin, "GET", "/security");
    assert.deepEqual([security.body.admin_password_enabled, security.body.require_client_keys], [false, true]);
    const english = JSON.parse(readFileSync(new URL("../../src/locales/en.json", import.meta.url), "utf8"));
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    // The refusal is answered at once; the sign-in page would have replaced the screen by then.
    const noSignIn = async (label, path) => {
      await page.waitForTimeout(500);
      assert.equal(await page.locator("input[name=password]").count(), 0, `${label}: a sign-in form`);
      assert.equal(new URL(page.url()).pathname, path, label);
    };

    await page.goto(server.origin + "/models/mine");
    const card = page.locator('[data-model="m1"]');
    const submitted = page.waitForResponse((r) => r.url().endsWith("/api/v1/jobs") && r.request().method() === "POST");
    await card.getByRole("button", { name: "Test", exact: true }).click();
    assert.equal((await submitted).status(), 401);
    const note = card.locator(".key-required");
    await note.getByText(english["ui.auth.keyRequired"]).waitFor();
    await note.getByText(english["ui.auth.keyRequiredHelp"]).waitFor();
    await noSignIn("model card", "/models/mine");
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      await note.scrollIntoViewIfNeeded();
      if (screenshots) await page.screenshot({ path: join(screenshots, `test-key-required-${size.width}.png`) });
      await assertNoOverflow(page, `key required ${size.width}`);
      await assertWholeWords(page, "body", `key required ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await note.getByRole("button", { name: english["ui.auth.openSecurity"] }).click();
    await page.waitForURL((url) => url.pathname === "/settings/security");

    await page.goto(server.origin + "/overview");
    await page.locator(".test-form summary").click();
    await page.locator(".test-form textarea").fill("Hello");
    await page.locator(".test-form button.primary").click();
    await page.locator(".test-form .key-required").getByText(english["ui.auth.keyRequired"]).waitFor();
    await noSignIn("overview", "/overview");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("leaves a sign-in page whose password was switched off meanwhile", async () => {
    await setPassword(server.origin);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await page.goto(server.origin + "/login?returnTo=%2Fmodels");
    await page.locator("input[name=password]").waitFor();
    const session = await api(server.origin, "POST", "/security/login", { username: "admin", password });
    const security = await api(server.origin, "GET", "/security", undefined, { authorization: "Bearer " + session.body.token });
    const off = await api(server.origin, "PUT", "/security/password", { revision: security.body.revision, enabled: false },
      { authorization: "Bearer " + session.body.token, "x-csrf-token": session.body.csrf });
    assert.equal(off.status, 200, JSON.stringify(off.body));
    await page.locator("input[name=username]").fill("admin");
    await page.locator("input[name=password]").fill("anything at all");
    await page.locator("button[type=submit]").click();
    await page.waitForURL((url) => url.pathname === "/models/mine");
    assert.equal(await page.locator("input[name=password]").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("answers a test prompt and stops following the finished job", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    const looks = [];
    page.on("request", (r) => /\/api\/v1\/jobs\/[^/]+$/.test(new URL(r.url()).pathname) && looks.push(Date.now()));
    // Client keys are required here: the test runs as the signed-in administrator.
    const security = await api(server.origin, "GET", "/security");
    await api(server.origin, "PUT", "/security/password", { revision: security.body.revision, enabled: true, username: "admin", password });
    await page.goto(server.origin + "/overview");
    await page.locator("input[name=username]").fill("admin");
    await page.locator("input[name=password]").fill(password);
    await page.locator("button[type=submit]").click();
    await page.waitForURL((url) => url.pathname === "/overview");
    await page.locator(".test-form summary").click();
    await page.locator(".test-form textarea").fill("Hello");
    await page.locator(".test-form button.primary").click();
    await page.getByText("Request completed").waitFor({ timeout: 60000 });
    assert.ok((await page.locator(".answer").textContent()).length > 0);
    const seen = looks.length;
    await page.waitForTimeout(1500);
    assert.equal(looks.length, seen, "no job request after the terminal reply");
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `overview-en-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `overview en ${size.width}`);
      await assertGlyphsCovered(page, `overview en ${size.width}`);
      await assertTextAtLeast(page, ".history-chart text, .history-chart .y-mark, .history-chart .time-mark", 11, `overview en ${size.width}`);
      // The hours shown under each chart stand apart, with room between them.
      const crowded = await page.evaluate(() => [...document.querySelectorAll(".history-chart .chart-plot")].flatMap((plot) => {
        const marks = [...plot.querySelectorAll(".time-mark")].filter((mark) => mark.checkVisibility()).map((mark) => mark.getBoundingClientRect());
        return marks.slice(1).filter((mark, i) => mark.left - marks[i].right < 8).map((mark) => Math.round(mark.left));
      }));
      assert.deepEqual(crowded, [], `overview en ${size.width}: hour labels run together`);
    }
    await page.evaluate(() => localStorage.setItem("tavrin-locale", "de"));
    await page.reload();
    await page.locator(".resource-card.cpu .state").waitFor();
    await page.getByRole("heading", { name: "Übersicht" }).waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `overview-de-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `overview de ${size.width}`);
      await assertGlyphsCovered(page, `overview de ${size.width}`);
      await assertTextAtLeast(page, ".history-chart text, .history-chart .y-mark, .history-chart .time-mark", 11, `overview de ${size.width}`);
    }
    await page.evaluate(() => localStorage.setItem("tavrin-locale", "en"));
    await page.reload();
    await page.setViewportSize({ width: 1280, height: 800 });

    // The finished job is in the queue's history, under its own address.
    await page.locator("nav button", { hasText: "Queue" }).click();
    await page.waitForURL((url) => url.pathname === "/queue");
    await page.locator("[role=tab]").nth(1).click();
    await page.waitForURL((url) => url.pathname === "/queue/history");
    await page.locator("table.jobs td", { hasText: "Completed" }).first().waitFor();
    await page.goBack();
    await page.waitForURL((url) => url.pathname === "/queue");
    await page.locator("[role=tab][aria-selected=true]", { hasText: "In progress" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

async function signIn(page, origin, path) {
  await page.goto(origin + path);
  await page.waitForURL((url) => url.pathname === "/login");
  await page.locator("input[name=username]").fill("admin");
  await page.locator("input[name=password]").fill(password);
  await page.locator("button[type=submit]").click();
  await page.waitForURL((url) => url.pathname !== "/login");
}

async function setPassword(origin) {
  const security = await api(origin, "GET", "/security");
  const set = await api(origin, "PUT", "/security/password", { revision: security.body.revision, enabled: true, username: "admin", password });
  assert.equal(set.status, 200, JSON.stringify(set.body));
}

// The management API as the signed-in tab would call it.
async function asPage(page, method, path, body) {
  const [token, csrf] = await page.evaluate(() => [sessionStorage.getItem("tavrin-token"), sessionStorage.getItem("tavrin-csrf")]);
  return api(new URL(page.url()).origin, method, path, body, { authorization: "Bearer " + token, "x-csrf-token": csrf });
}

const modelCard = (page, id) => page.locator(`[data-model="${id}"]`);
// What a card's content draws past the card's edges, by element and how far.
const outsideCard = (card) =>
  card.evaluate((box) => {
    const edge = box.getBoundingClientRect();
    const out = [];
    if (box.scrollWidth > box.clientWidth + 1) out.push(`card scrolls ${box.scrollWidth} > ${box.clientWidth}`);
    for (const element of box.querySelectorAll("*")) {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0) continue;
      if (rect.right > edge.right + 1 || rect.left < edge.left - 1)
        out.push(`${element.tagName}.${element.className} ${Math.round(rect.left - edge.left)}..${Math.round(rect.right - edge.left)} of ${Math.round(edge.width)}`);
    }
    return out;
  });

// A background job for m1 sent with the server's client key, once it is accepted.
async function submitJob(server, content, maxTokens) {
  const job = await api(server.origin, "POST", "/jobs", {
    kind: "inference", priority: "background", request: { model: "m1", messages: [{ role: "user", content }], max_tokens: maxTokens },
  }, { authorization: "Bearer " + server.clientKey });
  assert.ok(job.status >= 200 && job.status < 300, JSON.stringify(job.body));
}

describe("models page with two models installed", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE) && "the fixture programs are not set",
}, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ models: ["m1", "m2"], fixture: ["--capability", "text", "--capability", "tools"] });
    await setPassword(server.origin);
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("lets a second tab sign in on its own, after which both tabs set the default model", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const first = await watchedPage(context, server.origin);
    await signIn(first.page, server.origin, "/models");
    await first.page.waitForURL((url) => url.pathname === "/models/mine");
    // Signed in, the browser keeps a window of its own for its next logins, shown to the login alone.
    const window = (await context.cookies()).find((cookie) => cookie.name === "tavrin_login_window");
    assert.ok(window, "the window cookie is kept");
    assert.deepEqual([window.httpOnly, window.sameSite, window.path], [true, "Strict", "/api/v1/security/login"]);
    const second = await watchedPage(context, server.origin);
    const login = second.page.waitForRequest((request) => request.url().endsWith("/api/v1/security/login"));
    await signIn(second.page, server.origin, "/models/mine");
    const shown = (await (await login).allHeaders()).cookie ?? "";
    assert.ok(shown.includes("tavrin_login_window=" + window.value), shown);
    for (const [{ page }, model] of [[first, "m2"], [second, "m1"]]) {
      await page.bringToFront();
      await modelCard(page, model).getByRole("button", { name: "Default", exact: true }).click();
      await modelCard(page, model).locator(".badge.default").waitFor();
      const settings = await asPage(page, "GET", "/settings");
      assert.equal(settings.body.default_model, model);
    }
    assert.deepEqual([...first.problems, ...second.problems], []);
    await context.close();
  });

  it("sends a model test, saves a profile, keeps the engine in use and removes a model after confirming", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await signIn(page, server.origin, "/models/mine");
    await modelCard(page, "m2").waitFor();
    // The card names the id a request gives as its "model", and what the model takes.
    const facts = await modelCard(page, "m1").locator(".facts").evaluate((list) =>
      Object.fromEntries([...list.querySelectorAll("dt")].map((term) => [term.textContent, term.nextElementSibling.textContent])));
    assert.equal(facts[english["ui.mc.modelId"]], "m1");
    assert.equal(facts[english["ui.mc.capabilities"]], `${english["ui.mc.text"]}, ${english["ui.mc.tools"]}`);

    const submitted = page.waitForResponse((r) => r.url().endsWith("/api/v1/jobs") && r.request().method() === "POST");
    await modelCard(page, "m1").getByRole("button", { name: "Test", exact: true }).click();
    const reply = await submitted;
    assert.ok(reply.ok(), `test job accepted: ${reply.status()}`);
    assert.deepEqual(JSON.parse(reply.request().postData()).request, {
      model: "m1", messages: [{ role: "user", content: "Hello" }], max_tokens: 8,
    });
    // The card follows its test to the end, and the queue names the console as the test's sender.
    await modelCard(page, "m1").locator(".test-feedback", { hasText: "Request completed" }).waitFor({ timeout: 60000 });
    const { id, receipt } = await reply.json();
    // The card shows the model's answer, as the Overview's test form does.
    const answer = modelCard(page, "m1").locator(".test-feedback pre.answer");
    await answer.waitFor();
    // The job as the console reads it: with its receipt, as the signed-in administrator.
    const done = await page.evaluate(async ([id, receipt]) => {
      const headers = { "x-job-receipt": receipt, authorization: "Bearer " + sessionStorage.getItem("tavrin-token") };
      return (await fetch(`/api/v1/jobs/${id}`, { headers, credentials: "omit" })).json();
    }, [id, receipt]);
    assert.equal(await answer.textContent(), done.result?.choices?.[0]?.message?.content, JSON.stringify(done));
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      assert.deepEqual(await outsideCard(modelCard(page, "m1")), [], `test answer ${size.width}`);
      if (screenshots) await modelCard(page, "m1").screenshot({ path: join(screenshots, `models-test-answer-en-${size.width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    const jobs = await asPage(page, "GET", "/jobs");
    const sent = jobs.body.data.find((job) => job.id === id);
    assert.deepEqual(sent.client_metadata, { application: "Tavrin AI Server console", application_verification: "declared", category: "unspecified" });

    await walkDialog(page, modelCard(page, "m1").getByRole("button", { name: "Configure" }), "configure");
    await modelCard(page, "m1").getByRole("button", { name: "Configure" }).click();
    const dialog = page.locator(".profile-dialog");
    await dialog.waitFor();
    // Layers are placed on a GPU only where the machine has one.
    const hardware = (await asPage(page, "GET", "/hardware")).body;
    const noGpu = hardware.discovery?.gpu === "complete" && !(hardware.accelerators ?? []).some((device) => device.kind === "gpu");
    assert.equal(await dialog.getByText(english["ui.cfg.maximum"]).count(), noGpu ? 0 : 1);
    assert.equal(await dialog.getByText(english["ui.cfg.noGpu"]).count(), noGpu ? 1 : 0);
    await dialog.locator("input[name=threads-mode]").nth(1).check();
    await dialog.locator("input[name=threads]").fill("6");
    // Tab and Shift+Tab onto a filled number field select its value: what is typed replaces it.
    await dialog.locator("details summary").click();
    await assertAccessibleInLanguages(page, "configure, its advanced part open", "[aria-modal=true]");
    await dialog.locator("select[name=engine]").focus();
    const typed = async (key, text) => {
      await page.keyboard.press(key);
      await page.keyboard.type(text);
      return page.evaluate(() => [document.activeElement.name, document.activeElement.value]);
    };
    assert.deepEqual(await typed("Tab", "2048"), ["context", "2048"]);
    assert.deepEqual(await typed("Tab", "256"), ["batch", "256"]);
    assert.deepEqual(await typed("Shift+Tab", "4096"), ["context", "4096"]);
    const stored = page.waitForResponse((r) => r.url().endsWith("/api/v1/models/m1/profile") && r.request().method() === "PUT");
    await dialog.getByRole("button", { name: "Save" }).click();
    assert.equal((await stored).status(), 200);
    await dialog.waitFor({ state: "detached" });
    await page.locator(".notice", { hasText: "Saved" }).waitFor();
    const profile = await asPage(page, "GET", "/models/m1/profile");
    assert.deepEqual([profile.body.profile.threads, profile.body.profile.context, profile.body.profile.batch], [6, 4096, 256]);

    await page.locator(".engines summary").click();
    const engine = page.locator('[data-engine="standin"]');
    assert.equal(await engine.getByRole("button", { name: "Remove" }).isDisabled(), true);
    await engine.getByText("Used by an installed model.").waitFor();

    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `models-en-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `models en ${size.width}`);
      await assertGlyphsCovered(page, `models en ${size.width}`);
    }

    await walkDialog(page, modelCard(page, "m2").getByRole("button", { name: "Remove" }), "remove");
    await modelCard(page, "m2").getByRole("button", { name: "Remove" }).click();
    const confirm = page.locator(".remove-dialog");
    await confirm.getByText("Confirm removal?").waitFor();
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    await modelCard(page, "m2").getByRole("button", { name: "Remove" }).click();
    await confirm.getByRole("button", { name: "Remove" }).click();
    await modelCard(page, "m2").waitFor({ state: "detached" });
    const installed = await asPage(page, "GET", "/installed");
    assert.deepEqual(installed.body.data.filter((c) => c.kind === "model").map((c) => c.id), ["m1"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // Last of these: the server stops under a page in German, which says so in German, and a card's
  // Test shows its own outcome.
  it("says in the page's language that the server does not answer, and a card's Test says so too", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page } = await watchedPage(context, server.origin);
    await page.addInitScript(() => localStorage.setItem("tavrin-locale", "de"));
    await signIn(page, server.origin, "/models/mine");
    await modelCard(page, "m1").waitFor();
    await server.stopOnly();
    await modelCard(page, "m1").getByRole("button", { name: german["ui.test"], exact: true }).click();
    await modelCard(page, "m1").locator(".explained-error").getByText(german["ui.serverUnanswered"], { exact: true }).waitFor();
    await page.locator(".error-banner").getByText(german["ui.serverUnanswered"], { exact: true }).waitFor();
    assert.equal(await page.getByText("Failed to fetch").count(), 0);
    if (screenshots) await page.screenshot({ path: join(screenshots, "models-server-stopped-de-1280.png"), fullPage: true });
    await context.close();
  });
});

// The job table in English and German, at desktop and phone width: nothing
// clipped, and no word split inside a cell. Ends in English at 1280.
async function assertQueueLayout(page, name) {
  for (const language of ["en", "de"]) {
    await page.evaluate((code) => localStorage.setItem("tavrin-locale", code), language);
    await page.reload();
    await page.locator("table.jobs tbody td").first().waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `${name}-${language}-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `${name} ${language} ${size.width}`);
      await assertGlyphsCovered(page, `${name} ${language} ${size.width}`);
      await assertWholeWords(page, "table.jobs th, table.jobs td", `${name} ${language} ${size.width}`);
    }
  }
  await page.evaluate(() => localStorage.setItem("tavrin-locale", "en"));
  await page.reload();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator("table.jobs tbody td").first().waitFor();
}

describe("queue with a slow engine", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE) && "the fixture programs are not set",
}, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ models: ["m1"], scenario: { chunks: 20, chunk_interval_ms: 3000 } });
    await setPassword(server.origin);
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("cancels a running and a queued job, which then show in the history", async () => {
    for (let i = 0; i < 2; i++) await submitJob(server, "Slow", 64);

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await signIn(page, server.origin, "/queue");
    const rows = page.locator("table.jobs tbody tr:not(.job-details)");
    await page.locator("table.jobs td", { hasText: "Queued" }).waitFor({ timeout: 60000 });
    assert.equal(await rows.count(), 2);
    // The sidebar's badge counts what the tab counts: the running job and the queued one.
    await page.waitForFunction(() => document.querySelector("nav .badge")?.textContent === "2", null, { timeout: 10000 });
    assert.equal(await page.locator("[role=tab][aria-selected=true] .count").textContent(), "2");
    await assertQueueLayout(page, "queue");
    for (let left = 2; left > 0; left--) {
      await rows.first().getByRole("button", { name: "Cancel" }).click();
      await page.waitForFunction((n) => document.querySelectorAll("table.jobs tbody tr:not(.job-details)").length === n || (n === 1 && document.querySelector(".empty")), left - 1, { timeout: 30000 }).catch(() => {});
    }
    await page.locator(".empty").waitFor({ timeout: 30000 });
    await page.locator("[role=tab]").nth(1).click();
    await page.waitForURL((url) => url.pathname === "/queue/history");
    await page.locator("table.jobs td", { hasText: "Cancelled" }).nth(1).waitFor({ timeout: 30000 });
    await assertQueueLayout(page, "queue-history");
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("catalog tab with the fake catalog service", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE && process.env.TAVRIN_FAKE_CATALOG)
    && "the fixture programs are not set",
}, () => {
  let catalog;
  let server;
  let browser;
  before(async () => {
    catalog = await startCatalog();
    server = await startServer({ models: ["m1"], env: catalog.env });
    await setPassword(server.origin);
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await catalog?.stop();
  });

  it("filters by class, plans a download and follows it to completion", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await signIn(page, server.origin, "/models/catalog");
    const offer = (id) => page.locator(`[data-offer="${id}"]`);
    await offer("basic-7").waitFor();
    await offer("medium-3").waitFor();
    await page.locator(".class-button", { hasText: "Medium" }).click();
    await offer("basic-7").waitFor({ state: "detached" });
    await page.locator(".class-button", { hasText: "Mini" }).click();
    await page.getByText("No models in this class.").waitFor();
    await page.locator(".class-button", { hasText: "All models" }).click();
    await offer("basic-7").waitFor();

    await walkDialog(page, offer("medium-3").getByRole("button", { name: "Download" }), "download");
    await offer("medium-3").getByRole("button", { name: "Download" }).click();
    const dialog = page.locator(".download-dialog");
    await dialog.getByText("Download and install").waitFor();
    await dialog.locator(".plan").waitFor();
    await dialog.getByText("Disk capacity").waitFor();
    await assertAccessibleInLanguages(page, "download plan", "[aria-modal=true]");
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `download-en-${size.width}.png`) });
      await assertNoOverflow(page, `download en ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.getByText("Installation progress").waitFor();
    await assertAccessibleInLanguages(page, "download progress", "[aria-modal=true]");
    await dialog.getByText("Installation completed").waitFor({ timeout: 120000 });
    await assertAccessibleInLanguages(page, "download completed", "[aria-modal=true]");
    await dialog.locator(".dialog-actions").getByRole("button", { name: "Close", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await offer("medium-3").getByRole("button", { name: "Already installed" }).waitFor({ timeout: 30000 });
    assert.equal(await offer("medium-3").getByRole("button", { name: "Already installed" }).isDisabled(), true);

    await page.getByRole("tab", { name: /My models/ }).click();
    await page.waitForURL((url) => url.pathname === "/models/mine");
    await page.locator('[data-model="medium-3"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the advice, classes and offers in German without clipped text", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await page.addInitScript(() => localStorage.setItem("tavrin-locale", "de"));
    await signIn(page, server.origin, "/models/catalog");
    await page.locator(".class-buttons .class-button").nth(4).waitFor();
    await page.locator(".advice h2").waitFor();
    await page.locator("[data-offer]").first().waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `catalog-de-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `catalog de ${size.width}`);
      await assertGlyphsCovered(page, `catalog de ${size.width}`);
      await assertWholeWords(page, "body", `catalog de ${size.width}`);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("catalog tab with the public model hub and release list", {
  skip: !(binary && process.env.TAVRIN_FAKE_PUBLIC_SOURCES) && "the fake public sources are not set",
}, () => {
  let sources;
  let server;
  let browser;
  before(async () => {
    sources = await startPublicSources(["--slow"]);
    server = await startServer({ env: sources.env });
    await setPassword(server.origin);
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await sources?.stop();
  });

  it("lists the hub's offers, searches, adds a repository and follows an installation with its pace", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await signIn(page, server.origin, "/models/catalog");
    const offer = (id) => page.locator(`[data-offer="${id}"]`);
    await offer("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M").waitFor();
    await offer("ggml-org--gemma-3-4b-it-GGUF-Q4_K_M").getByText(english["ui.mc.vision"], { exact: true }).waitFor();
    await offer("bartowski--Llama-3.3-70B-Instruct-GGUF-Q8_0").waitFor();
    await offer("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M").getByText(english["ui.mc.hubDownloads"].replace("{count}", "91,234")).waitFor();
    const source = page.locator(".catalog-source");
    await source.getByText(english["ui.mc.hubSource"], { exact: true }).waitFor();

    // The search goes to the hub; the most downloaded come back after it.
    await source.getByRole("searchbox", { name: english["ui.mc.searchLabel"] }).fill("gemma");
    await source.getByRole("button", { name: english["ui.mc.searchButton"], exact: true }).click();
    await source.getByText(english["ui.mc.searchShowing"].replace("{text}", "gemma")).waitFor();
    await offer("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M").waitFor({ state: "detached" });
    await offer("ggml-org--gemma-3-4b-it-GGUF-Q4_K_M").waitFor();
    // A repository added while the search is in force shows its offers: it was asked for by its name.
    const repository = source.getByRole("textbox", { name: english["ui.mc.repositoryLabel"] });
    await repository.fill("meta-llama/Llama-3.2-1B-Instruct-GGUF");
    await source.getByRole("button", { name: english["ui.mc.addRepository"] }).click();
    const gated = offer("meta-llama--Llama-3.2-1B-Instruct-GGUF-Q4_K_M");
    await gated.waitFor();
    await source.getByText(english["ui.mc.searchShowing"].replace("{text}", "gemma")).waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `catalog-search-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `catalog search ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await source.getByRole("button", { name: english["ui.mc.searchClear"] }).click();
    await offer("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M").waitFor();

    // An image model the hub lists is no chat offer, and says why, after the offers.
    const notOffered = page.locator(".not-offered");
    const flux = notOffered.locator(".not-offered-repositories li", { hasText: "city96/FLUX.1-dev-gguf" });
    await flux.getByText(english["ui.mc.modelNotChat"], { exact: true }).waitFor();
    await flux.locator(".reason", { hasText: "flux" }).waitFor();
    assert.equal(await page.locator('[data-offer^="city96--"]').count(), 0);
    const follows = await page.evaluate(() => {
      const cards = document.querySelector(".offer-cards");
      const list = document.querySelector(".not-offered");
      return !!cards && !!list && (cards.compareDocumentPosition(list) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    });
    assert.equal(follows, true, "the offers come first");

    // Added repositories: a mistyped one is a name to check; a gated one is offered, marked gated.
    await repository.fill("not a repository");
    await source.getByRole("button", { name: english["ui.mc.addRepository"] }).click();
    await source.getByText(english["ui.mc.repositoryInvalid"], { exact: true }).waitFor();
    await repository.fill("Qwen/Qwen2.5-0.5B-Instruct-GUFF");
    await source.getByRole("button", { name: english["ui.mc.addRepository"] }).click();
    // Not offered, with its reason and, added, a way to remove it there.
    const mistyped = notOffered.locator(".not-offered-repositories li", { hasText: "Qwen/Qwen2.5-0.5B-Instruct-GUFF" });
    await mistyped.getByText(english["ui.mc.repositoryNotFound"], { exact: true }).waitFor();
    await mistyped.getByRole("button", { name: english["ui.mc.removeRepository"] }).click();
    await mistyped.waitFor({ state: "detached" });
    await source.locator(".added-repositories li", { hasText: "Qwen/Qwen2.5-0.5B-Instruct-GUFF" }).waitFor({ state: "detached" });
    await gated.getByText(english["ui.mc.gatedHelp"], { exact: false }).waitFor();
    await gated.locator(".badge", { hasText: english["ui.mc.gated"] }).waitFor();
    const added = source.locator(".added-repositories li", { hasText: "meta-llama/Llama-3.2-1B-Instruct-GGUF" });
    await added.getByRole("button", { name: english["ui.mc.removeRepository"] }).click();
    await added.waitFor({ state: "detached" });

    // The installation, its bytes, pace and time left, at both widths.
    await offer("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M").getByRole("button", { name: "Download" }).click();
    const dialog = page.locator(".download-dialog");
    await dialog.locator(".plan").waitFor();
    await dialog.getByText(/llama\.cpp b6500/).waitFor();
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.getByText("Installation progress").waitFor();
    await dialog.locator(".pace").waitFor({ timeout: 60000 });
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `catalog-download-${size.width}.png`) });
      await assertNoOverflow(page, `catalog download ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await dialog.getByText("Installation completed").waitFor({ timeout: 120000 });
    await dialog.locator(".dialog-actions").getByRole("button", { name: "Close", exact: true }).click();
    await offer("Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M").getByRole("button", { name: "Already installed" }).waitFor({ timeout: 30000 });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the source, the search and the offers in German without clipped or split words", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await page.addInitScript(() => localStorage.setItem("tavrin-locale", "de"));
    await signIn(page, server.origin, "/models/catalog");
    await page.locator(".catalog-source").getByText(german["ui.mc.hubSource"], { exact: true }).waitFor();
    await page.locator("[data-offer]").first().waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `catalog-public-de-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `catalog public de ${size.width}`);
      await assertGlyphsCovered(page, `catalog public de ${size.width}`);
      await assertWholeWords(page, "main", `catalog public de ${size.width}`);
      // Each field's placeholder is read whole: none runs past its field's box.
      const cut = await page.locator(".catalog-source input[placeholder]").evaluateAll((inputs) => inputs.filter((input) => {
        const style = getComputedStyle(input);
        const measure = document.createElement("canvas").getContext("2d");
        measure.font = style.font;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return measure.measureText(input.placeholder).width > room;
      }).map((input) => input.placeholder));
      assert.deepEqual(cut, [], `catalog public de ${size.width}`);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// A queue of one, held by a slow job: the card's test is refused as the
// queue is full, and the removal of the model it runs is refused too.
describe("a busy server", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE) && "the fixture programs are not set",
}, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ models: ["m1"], scenario: { chunks: 20, chunk_interval_ms: 3000 } });
    const settings = await api(server.origin, "GET", "/settings");
    assert.equal((await api(server.origin, "PUT", "/settings", { ...settings.body, max_queue: 1, max_per_client: 1 })).status, 200);
    await setPassword(server.origin);
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("says on the card that the server is busy, and keeps a refusal in view without moving the page", async () => {
    await submitJob(server, "Slow", 64);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin, /status of (401|403|409|429)/);
    await signIn(page, server.origin, "/models/mine");
    const card = modelCard(page, "m1");
    await card.waitFor();
    // The next `count` refreshes of the page, each of which reads the installed components once.
    const refreshes = async (count) => {
      for (let i = 0; i < count; i++)
        await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/installed", { timeout: 30000 });
    };

    await card.getByRole("button", { name: english["ui.test"], exact: true }).click();
    const busy = card.getByText(english["ui.serverBusy"], { exact: true });
    await busy.waitFor();
    await refreshes(3);
    assert.ok(await busy.isVisible(), "still said after three refreshes");
    if (screenshots) await page.screenshot({ path: join(screenshots, "models-busy-card-en-1280.png") });
    // In every language, at both widths, the card's words stay whole.
    for (const code of ["cs", "da", "de", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv", "en"]) {
      await page.evaluate((code) => {
        localStorage.setItem("tavrin-locale", code);
        window.dispatchEvent(new Event("tavrin-locale-change"));
      }, code);
      await page.waitForFunction((code) => document.documentElement.lang === code, code);
      for (const size of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
        await page.setViewportSize(size);
        await assertWholeWords(page, '[data-model="m1"] .warning', `busy card ${code} ${size.width}`);
      }
    }

    // A refused removal: its message lies over the page, which does not move, and stays until dismissed.
    const top = () => card.evaluate((element) => element.getBoundingClientRect().top);
    const before = await top();
    await card.getByRole("button", { name: english["ui.remove"], exact: true }).click();
    const confirmation = page.getByRole("dialog", { name: english["ui.confirmRemove"] });
    await confirmation.getByRole("button", { name: english["ui.remove"], exact: true }).click();
    // The engine runs the model's job: the server refuses with a code of its own.
    const code = await confirmation.locator(".error-line code").textContent();
    assert.match(code, /^[A-Z_]+$/);
    await confirmation.getByRole("button", { name: english["ui.cancel"], exact: true }).click();
    const banner = page.locator(".error-banner");
    await banner.getByText(code, { exact: true }).waitFor();
    assert.equal(await top(), before, "the page did not move for the message");
    // Scrolled to its end, the page's last control stands clear above the message.
    const lowestControl = () => page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      const controls = [...document.querySelectorAll(".content button, .content input, .content select, .content a")]
        .filter((element) => !element.closest(".error-banner") && element.checkVisibility({ visibilityProperty: true }));
      const bottoms = controls.map((element) => element.getBoundingClientRect().bottom);
      const lowest = Math.max(...bottoms);
      const which = controls[bottoms.indexOf(lowest)];
      return { lowest, banner: document.querySelector(".error-banner").getBoundingClientRect().top, which: which.outerHTML.slice(0, 80) };
    });
    let placed = await lowestControl();
    for (let i = 0; i < 40 && placed.lowest > placed.banner; ++i) {
      await page.waitForTimeout(50);
      placed = await lowestControl();
    }
    assert.ok(placed.lowest <= placed.banner, `a control reaches ${placed.lowest} px beneath the message at ${placed.banner} px: ${placed.which}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await refreshes(2);
    assert.ok(await banner.isVisible(), "the message outlives the refreshes");
    if (screenshots) await page.screenshot({ path: join(screenshots, "models-refusal-banner-en-1280.png") });
    await banner.getByRole("button", { name: english["ui.mc.close"], exact: true }).click();
    await banner.waitFor({ state: "detached" });
    assert.equal(await top(), before);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("queue with a failing engine", {
  skip: !(binary && process.env.TAVRIN_SERVER_FIXTURE && process.env.TAVRIN_STANDIN_ENGINE) && "the fixture programs are not set",
}, () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ models: ["m1"], scenario: { status: { "/v1/chat/completions": 500 } } });
    await setPassword(server.origin);
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("lists a failed job in the history with its error in the details", async () => {
    await submitJob(server, "Fail", 8);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await signIn(page, server.origin, "/queue/history");
    const failed = page.locator("table.jobs tbody tr", { hasText: "Failed" }).first();
    await failed.waitFor({ timeout: 60000 });
    await failed.getByRole("button", { name: "Details", exact: true }).click();
    // One disclosure of that name, inside the details.
    assert.equal(await page.getByText("Technical details", { exact: true }).count(), 1);
    await page.locator(".job-details summary").click();
    await page.locator(".job-details code").first().waitFor();
    assert.match(await page.locator(".job-details code").first().textContent(), /^[A-Z_]+$/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The stand-in now exits as it starts, as a runtime without its library does: the next job's
  // engine start fails, and the details say what the engine printed and the library its line names.
  it("says why an engine did not start and what to do next", async () => {
    // A line of none of the common causes (those have their advice's own table): the general advice,
    // which names the diagnostic log.
    const line = "error: the engine gave up on its own";
    writeFileSync(join(server.data, "engines/standin/runtime/standin-scenario.json"),
      JSON.stringify({ exit_at_start_status: 3, log_lines: [line] }));
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin);
    await signIn(page, server.origin, "/queue/history");
    await asPage(page, "POST", "/engine/unload", {});
    await submitJob(server, "Start", 8);
    const failed = page.locator("table.jobs tbody tr", { hasText: english["ui.queue.error.engine_start_failed"] }).first();
    await failed.waitFor({ timeout: 60000 });
    await failed.getByRole("button", { name: "Details", exact: true }).click();
    const details = page.locator(".job-details");
    const help = english["ui.queue.engineStartHelp"].replace("{path}", join(server.data, "diagnostics", "server.jsonl"));
    await details.getByText(english["ui.queue.error.engine_start_failed"], { exact: true }).waitFor();
    await details.getByText(english["ui.queue.engineOutput"], { exact: true }).waitFor();
    assert.match(await details.locator("pre.engine-output").textContent(), new RegExp(`\n${line}$`));
    await details.getByText(help, { exact: true }).waitFor();
    if (screenshots) await page.screenshot({ path: join(screenshots, "queue-engine-start-en-1280.png"), fullPage: true });

    // The model's card says the same until a start succeeds.
    await page.getByRole("button", { name: "Models", exact: true }).click();
    const card = modelCard(page, "m1");
    await card.locator(".start-failure pre.engine-output", { hasText: line }).waitFor();
    await card.getByText(help, { exact: true }).waitFor();
    if (screenshots) await card.screenshot({ path: join(screenshots, "models-start-failure-en-1280.png") });
    // The warning, the engine's lines and the help with the log's path wrap within the card, in
    // both languages and at both widths, the path being that of the default data root.
    const root = "/var/lib/Tavrin/AI-Server";
    await page.route("**/api/v1/component-storage", async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), data_root: root } });
    });
    for (const [code, texts] of [["en", english], ["de", german]]) {
      await page.evaluate((code) => localStorage.setItem("tavrin-locale", code), code);
      await page.reload();
      const shownHelp = texts["ui.queue.engineStartHelp"].replace("{path}", `${root}/diagnostics/server.jsonl`);
      await card.getByText(shownHelp, { exact: true }).waitFor();
      for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(size);
        assert.deepEqual(await outsideCard(card), [], `start failure ${code} ${size.width}`);
        await assertWholeWords(page, ".model-card .start-failure", `start failure ${code} ${size.width}`);
        if (screenshots && code === "de") await card.screenshot({ path: join(screenshots, `models-start-failure-de-${size.width}.png`) });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await page.unroute("**/api/v1/component-storage");
    await page.evaluate(() => localStorage.setItem("tavrin-locale", "en"));

    // An engine too old for the server's --log-colors off is left with the value: the card names
    // the release to lay out.
    writeFileSync(join(server.data, "engines/standin/runtime/standin-scenario.json"),
      JSON.stringify({ exit_at_start_status: 1, log_lines: ["error: invalid argument: off"] }));
    // The failed start is held for its model and profile: a changed profile starts the engine again.
    const { profile } = (await asPage(page, "GET", "/models/m1/profile")).body;
    assert.equal((await asPage(page, "PUT", "/models/m1/profile", { ...profile, context: profile.context - 512 })).status, 200);
    await submitJob(server, "Start again", 8);
    await page.reload();
    const tooOld = english["ui.queue.engineStartValue"].replace("{value}", "off");
    assert.match(tooOld, /b6393 or later/);
    await card.getByText(tooOld, { exact: true }).waitFor({ timeout: 60000 });
    if (screenshots) await card.screenshot({ path: join(screenshots, "models-start-failure-too-old-en-1280.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
