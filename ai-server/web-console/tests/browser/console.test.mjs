// The built test server on a temporary data folder, driven by Debian's
// chromium: sign-in, languages, the about page's licence module, the page
// policy and the layout at two window sizes.
//
//   TAVRIN_TEST_SERVER_BINARY=… node --test tests/browser/console.test.mjs
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const binary = process.env.TAVRIN_TEST_SERVER_BINARY;
const browserPath = process.env.TAVRIN_CHROMIUM || "/usr/bin/chromium";
const screenshots = process.env.TAVRIN_SCREENSHOT_DIR;
const password = "correct horse battery";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// With `models`, the data folder is laid out by the fixture program first:
// the stand-in engine and those models installed.
async function startServer({ models = [] } = {}) {
  const data = mkdtempSync(join(tmpdir(), "tavrin-console-"));
  if (models.length) {
    const args = ["--data-dir", data, "--engine", process.env.TAVRIN_STANDIN_ENGINE, ...models.flatMap((m) => ["--model", m])];
    execFileSync(process.env.TAVRIN_SERVER_FIXTURE, args, { encoding: "utf8" });
  }
  const port = await freePort();
  const child = spawn(binary, ["--data-dir", data, "--port", String(port)], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("server not ready: " + stderr)), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("SERVER_READY")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on("exit", (code) => reject(new Error(`server exited ${code}: ${stderr}`)));
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
      rmSync(data, { recursive: true, force: true });
    },
  };
}

async function api(origin, method, path, body, headers = {}) {
  const response = await fetch(origin + "/api/v1" + path, {
    method,
    headers: { "content-type": "application/json", origin, ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json().catch(() => ({})) };
}

// A page that records policy violations, page errors, console errors and
// requests to any other origin.
async function watchedPage(context, origin) {
  const page = await context.newPage();
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && !/status of 401|status of 429|status of 403/.test(message.text()))
      problems.push("console: " + message.text());
  });
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.origin !== origin && url.protocol !== "data:") problems.push("other origin: " + request.url());
  });
  return { page, problems };
}

async function assertNoOverflow(page, label) {
  const clipped = await page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) out.push(`page ${root.scrollWidth} > ${root.clientWidth}`);
    for (const element of document.querySelectorAll("button, [role=tab], .badge, h1, h2, h3"))
      if (element.scrollWidth > element.clientWidth + 1) out.push(`${element.tagName} "${element.textContent}"`);
    return out;
  });
  assert.deepEqual(clipped, [], label);
}

const launchOptions = () => ({
  executablePath: browserPath,
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});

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

describe("overview with a model installed", {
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
    }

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
