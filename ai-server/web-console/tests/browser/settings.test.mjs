// The settings page in Debian's chromium against the built test server: the
// server tab and its network review on the server's own diagnosis, the
// unsaved-draft guard, and HTTPS with certificates made by openssl,
// followed across the move to the HTTPS address.
//
//   TAVRIN_TEST_SERVER_BINARY=… node --test tests/browser/settings.test.mjs
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import {
  api, assertAccessibleInLanguages, assertNoOverflow, binary, freePort, launchOptions, makeCertificates, screenshots, startServer,
  walkDialog, walkOpenDialog, watchedPage,
} from "./support.mjs";

const domain = "console.example.test";
const english = JSON.parse(readFileSync(new URL("../../src/locales/en.json", import.meta.url), "utf8"));
// Refused saves and the move to HTTPS answer these statuses by design.
const quietStatuses = /status of (401|403|409|426|429)/;

// Requests of one kind, with their parsed bodies, as the page sent them.
function recordRequests(page, method, path) {
  const seen = [];
  page.on("request", (request) => {
    if (request.method() === method && new URL(request.url()).pathname === "/api/v1" + path)
      seen.push(JSON.parse(request.postData() || "null"));
  });
  return seen;
}

async function fill(page, label, value) {
  const field = page.locator(`[role=tabpanel]:not([hidden]) label:has(> span:text-is(${JSON.stringify(label)}))`).locator("input, select").first();
  if ((await field.evaluate((element) => element.tagName)) === "SELECT") await field.selectOption(value);
  else await field.fill(value);
}

const review = (page) => page.locator(".review-dialog");
const panel = (page) => page.locator("[role=tabpanel]:not([hidden])");

async function reviewChecks(page) {
  await review(page).locator(".checks li").first().waitFor({ timeout: 30000 });
}

async function acknowledgeIfAsked(page) {
  const box = review(page).locator(".acknowledge input");
  if (await box.count()) await box.check();
}

// The server tab in a page of its own, with the saves and checks it sends.
async function openServerTab(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const { page, problems } = await watchedPage(context, server.origin, quietStatuses);
  const puts = recordRequests(page, "PUT", "/settings");
  const diagnoses = recordRequests(page, "POST", "/network/diagnostics");
  await page.goto(server.origin + "/settings/server");
  await panel(page).locator("input[type=text]").first().waitFor();
  return { context, page, problems, puts, diagnoses };
}

describe("server settings and the network review", { skip: !binary && "TAVRIN_TEST_SERVER_BINARY is not set" }, () => {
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

  it("saves a name without a review, reviews a port change and saves nothing on cancel, and sends minutes as seconds", async () => {
    const { context, page, problems, puts, diagnoses } = await openServerTab(browser, server);
    const before = (await api(server.origin, "GET", "/settings")).body;

    await fill(page, "Name", "Lab server");
    await panel(page).getByRole("button", { name: "Save", exact: true }).click();
    await page.getByRole("status").filter({ hasText: "Saved" }).waitFor();
    // The sidebar names the server by its new name at once, not at its next check.
    await page.locator("aside .server-name", { hasText: "Lab server" }).waitFor({ timeout: 500 });
    assert.equal(diagnoses.length, 0);
    assert.equal(await review(page).count(), 0);
    const named = (await api(server.origin, "GET", "/settings")).body;
    assert.equal(named.name, "Lab server");
    assert.equal(named.revision, before.revision + 1);

    const port = await freePort();
    await fill(page, "HTTP port", String(port));
    await walkDialog(page, panel(page).getByRole("button", { name: "Save", exact: true }), "review");
    await panel(page).getByRole("button", { name: "Save", exact: true }).click();
    await reviewChecks(page);
    assert.equal(diagnoses.at(-1).settings.port, port);
    assert.ok(await review(page).getByText("HTTP listener").count());
    // A local-only port change opens nothing: the plan says no command applies instead of asking for one.
    await review(page).getByRole("button", { name: "Prepare local correction" }).click();
    await review(page).locator(".plan").waitFor();
    await review(page).locator(".plan", { hasText: "this configuration opens no port to the network" }).waitFor();
    assert.equal(await review(page).locator(".plan textarea").count(), 0);
    assert.equal(await review(page).getByText("Run this command").count(), 0);
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `review-en-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `review en ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await review(page).getByRole("button", { name: "Cancel" }).click();
    await review(page).waitFor({ state: "detached" });
    assert.equal(puts.length, 1);
    assert.equal((await api(server.origin, "GET", "/settings")).body.revision, named.revision);
    await panel(page).getByRole("button", { name: "Cancel" }).click();

    await fill(page, "Unload after inactivity (minutes)", "1.5");
    await panel(page).getByRole("button", { name: "Save", exact: true }).click();
    await page.waitForFunction(() => document.querySelector(".notice")?.textContent === "Saved");
    await page.waitForResponse((response) => response.request().method() === "PUT" && response.url().endsWith("/api/v1/settings"))
      .catch(() => {});
    assert.equal(puts.at(-1).idle_timeout_seconds, 90);
    assert.equal(puts.at(-1).port, before.port);
    assert.equal((await api(server.origin, "GET", "/settings")).body.idle_timeout_seconds, 90);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("names the range of a value out of bounds beside its field, and sends nothing", async () => {
    const { context, page, problems, puts, diagnoses } = await openServerTab(browser, server);
    const save = panel(page).getByRole("button", { name: "Save", exact: true });
    const cancel = panel(page).getByRole("button", { name: "Cancel", exact: true });
    // Nothing changed: nothing to save or undo.
    assert.deepEqual([await save.isDisabled(), await cancel.isDisabled()], [true, true]);

    for (const [label, value, key] of [
      ["Unload after inactivity (minutes)", "0.1", "ui.settings.idleRange"],
      ["HTTP port", "70000", "ui.settings.portRange"],
    ]) {
      await fill(page, label, value);
      const field = panel(page).locator(`label:has(> span:text-is(${JSON.stringify(label)}))`);
      await field.locator(".field-error").getByText(english[key], { exact: true }).waitFor();
      assert.equal(await field.locator("input").getAttribute("aria-invalid"), "true", label);
      assert.equal(await save.isDisabled(), true, label);
    }
    // Both stay as typed and named through the next refresh of the settings.
    await page.waitForResponse((response) => response.url().endsWith("/api/v1/settings") && response.request().method() === "GET");
    assert.equal(await panel(page).locator(".field-error").count(), 2);
    await save.click({ force: true }).catch(() => {});
    await page.keyboard.press("Enter");
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `refused-setting-en-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `refused setting ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await cancel.click();
    assert.equal(await panel(page).locator(".field-error").count(), 0);
    assert.deepEqual([await save.isDisabled(), await cancel.isDisabled()], [true, true]);
    assert.deepEqual([puts.length, diagnoses.length], [0, 0]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps a dirty draft through the refresh and guards leaving the page", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin, quietStatuses);
    await page.goto(server.origin + "/settings/server");
    await panel(page).locator("input[type=text]").first().waitFor();
    await fill(page, "Name", "Unsaved name");
    for (let cycle = 0; cycle < 2; cycle++)
      await page.waitForResponse((response) => response.url().endsWith("/api/v1/settings") && response.request().method() === "GET");
    assert.equal(await panel(page).locator("input[type=text]").first().inputValue(), "Unsaved name");

    const guard = page.locator("[role=alertdialog]");
    await walkDialog(page, page.locator("nav button", { hasText: "Overview" }), "unsaved");
    await page.locator("nav button", { hasText: "Overview" }).click();
    await guard.getByRole("button", { name: "Save and continue" }).waitFor();
    await guard.getByRole("button", { name: "Stay" }).click();

    // Saving from the guard a port change: the review comes above the guard's
    // dialog, and declining it keeps both the dialog and the page.
    await fill(page, "HTTP port", String(await freePort()));
    await page.locator("nav button", { hasText: "Overview" }).click();
    await guard.getByRole("button", { name: "Save and continue" }).click();
    await review(page).getByRole("button", { name: "Cancel" }).click();
    await review(page).waitFor({ state: "detached" });
    await guard.getByRole("button", { name: "Stay" }).click();
    assert.equal(new URL(page.url()).pathname, "/settings/server");

    await page.getByRole("tab", { name: "HTTPS" }).click();
    await fill(page, "Domain name", "edited.example.test");
    await page.locator("nav button", { hasText: "Overview" }).click();
    await guard.getByRole("button", { name: "Discard and leave" }).waitFor();
    assert.deepEqual(await guard.locator("button").allTextContents(), ["Stay", "Discard and leave"]);
    await assertAccessibleInLanguages(page, "unsaved, not to be saved from the guard", "[aria-modal=true]");
    await guard.getByRole("button", { name: "Stay" }).click();

    const asked = new Promise((resolve) => page.once("dialog", (dialog) => resolve(dialog.type()) || dialog.dismiss()));
    const reloading = page.reload({ timeout: 5000 }).catch(() => {});
    assert.equal(await asked, "beforeunload");
    await reloading;
    assert.equal(new URL(page.url()).pathname, "/settings/https");

    await page.locator("nav button", { hasText: "Overview" }).click();
    await guard.getByRole("button", { name: "Discard and leave" }).click();
    await page.waitForURL((url) => url.pathname === "/overview");
    assert.notEqual((await api(server.origin, "GET", "/settings")).body.name, "Unsaved name");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("continues only after the acknowledgement when a check cannot be verified", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin, quietStatuses);
    await page.goto(server.origin + "/settings/server");
    await panel(page).locator("input[type=text]").first().waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `server-en-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `server en ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await fill(page, "Access", "network");
    await panel(page).getByRole("button", { name: "Save", exact: true }).click();
    await reviewChecks(page);
    // Opening to the network on a server started by hand: the plan names the port
    // and says why no command applies, instead of asking to run one it never shows.
    await review(page).getByRole("button", { name: "Prepare local correction" }).click();
    await review(page).locator(".plan", { hasText: "only the installed service applies a firewall plan" }).waitFor();
    await review(page).locator(".plan", { hasText: "TCP: " }).waitFor();
    await assertAccessibleInLanguages(page, "review with its plan and acknowledgement", "[aria-modal=true]");
    assert.equal(await review(page).locator(".plan textarea").count(), 0);
    assert.equal(await review(page).getByText("Run this command").count(), 0);
    for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `review-plan-en-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `review plan en ${size.width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    const proceed = review(page).getByRole("button", { name: "Continue" });
    // The server can never verify reachability from the Internet from where it stands.
    await review(page).locator(".acknowledge input").waitFor();
    assert.equal(await proceed.isDisabled(), true);
    await review(page).locator(".acknowledge input").check();
    assert.equal(await proceed.isDisabled(), false);
    const served = server.readyLines();
    await proceed.click();
    await page.waitForFunction(() => document.querySelector(".notice")?.textContent === "Saved");
    assert.deepEqual(problems, []);
    await context.close();
    // The same port on other addresses: the server binds its listeners anew.
    await server.rebound(served);
    assert.equal((await api(server.origin, "GET", "/settings")).body.access, "network");
  });

  it("lays the server tab out in German", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const { page, problems } = await watchedPage(context, server.origin, quietStatuses);
    await page.addInitScript(() => localStorage.setItem("tavrin-locale", "de"));
    await page.goto(server.origin + "/settings/server");
    await panel(page).locator("input[type=text]").first().waitFor();
    for (const tab of ["server", "https"]) {
      await page.locator(`#settings-tab-${tab}`).click();
      for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(size);
        if (screenshots) await page.screenshot({ path: join(screenshots, `${tab}-de-${size.width}.png`), fullPage: true });
        await assertNoOverflow(page, `${tab} de ${size.width}`);
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe("HTTPS settings", { skip: !binary && "TAVRIN_TEST_SERVER_BINARY is not set" }, () => {
  let certificates;
  let browser;
  before(async () => {
    certificates = makeCertificates(domain);
    browser = await chromium.launch(launchOptions([`--host-resolver-rules=MAP ${domain} 127.0.0.1`]));
  });
  after(async () => {
    await browser?.close();
    certificates?.remove();
  });

  // No authority is ever reached: the ACME directory points at a closed local port.
  const tlsServer = () =>
    startServer({ env: { TAVRIN_TEST_TLS_ROOTS_FILE: certificates.root, TAVRIN_TEST_TLS_PASS_MS: "200", TAVRIN_TEST_ACME_DIRECTORY: "http://127.0.0.1:9/directory" } });

  it("external certificates: a busy port blocks, then the review, the progress dialog and the move to HTTPS", async () => {
    const server = await tlsServer();
    const busy = createServer();
    await new Promise((resolve) => busy.listen(0, "127.0.0.1", resolve));
    const httpsPort = await freePort();
    const httpsOrigin = `https://${domain}:${httpsPort}`;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: true });
    try {
      const { page, problems } = await watchedPage(context, [server.origin, httpsOrigin], quietStatuses);
      const puts = recordRequests(page, "PUT", "/tls");
      // Once the page has moved to HTTPS the browser may no longer keep the
      // reply's body: then only the stored id's form can be checked.
      const replies = [];
      page.on("response", async (response) => {
        if (response.request().method() === "PUT" && response.url().endsWith("/api/v1/tls"))
          replies.push(await response.json().catch(() => ({})));
      });
      await page.goto(server.origin + "/settings/https");
      await panel(page).locator("form").waitFor();
      await fill(page, "Domain name", domain);
      // A certificate path that does not exist is named before any acknowledgement is asked.
      await fill(page, "HTTPS port", String(httpsPort));
      await fill(page, "Certificate file", certificates.certificate + ".missing");
      await fill(page, "Private key file", certificates.key);
      await panel(page).getByRole("button", { name: "Validate and apply" }).click();
      await reviewChecks(page);
      const files = review(page).locator(".checks li", { hasText: english["ui.net.tlsFiles"] });
      await files.getByText(`${english["ui.tlsCertificateFile"]}: ${certificates.certificate}.missing`, { exact: true }).waitFor();
      await files.getByText(english["ui.net.tlsFileUnreadable"], { exact: true }).waitFor();
      // Neither the port nor the access changes here.
      assert.equal(await review(page).getByText(english["ui.net.reconnect"]).count(), 0);
      assert.equal(await review(page).locator(".acknowledge").count(), 0);
      assert.equal(await review(page).getByRole("button", { name: "Continue" }).isDisabled(), true);
      await assertAccessibleInLanguages(page, "review refusing a certificate file", "[aria-modal=true]");
      if (screenshots) await page.screenshot({ path: join(screenshots, "review-tls-file-en-1280.png"), fullPage: true });
      await review(page).getByRole("button", { name: "Cancel" }).click();
      assert.equal(puts.length, 0);

      await fill(page, "HTTPS port", String(busy.address().port));
      await fill(page, "Certificate file", certificates.certificate);
      await fill(page, "Private key file", certificates.key);
      await panel(page).locator("label", { hasText: "Enable HSTS" }).locator("input").check();
      await fill(page, "HSTS duration (days)", "7");

      await panel(page).getByRole("button", { name: "Validate and apply" }).click();
      await reviewChecks(page);
      await review(page).getByText("This HTTPS port is already in use. Choose another port.").waitFor();
      await acknowledgeIfAsked(page);
      assert.equal(await review(page).getByRole("button", { name: "Continue" }).isDisabled(), true);
      await review(page).getByRole("button", { name: "Cancel" }).click();
      assert.equal(puts.length, 0);

      await fill(page, "HTTPS port", String(httpsPort));
      await panel(page).getByRole("button", { name: "Validate and apply" }).click();
      await reviewChecks(page);
      await acknowledgeIfAsked(page);
      await review(page).getByRole("button", { name: "Continue" }).click();
      await page.locator(".progress-dialog").waitFor();
      await page.waitForURL((url) => url.origin === httpsOrigin && url.pathname === "/settings/https", { timeout: 60000 });

      assert.equal(puts.length, 1);
      assert.equal(puts[0].enabled, true);
      assert.equal(puts[0].config.chain_file, null);
      assert.equal(puts[0].config.email, null);
      assert.equal(puts[0].config.hsts_max_age_seconds, 604800);
      assert.equal(puts[0].config.domain, domain);
      for (let i = 0; i < 600 && replies.length === 0; i++) await new Promise((done) => setTimeout(done, 50));
      assert.equal(replies.length, 1);
      const id = replies[0].id;
      await page.locator(".progress-dialog[data-state=active]").waitFor({ timeout: 60000 });
      assert.equal(new URL(page.url()).searchParams.has("tls-operation"), false);
      const stored = await page.evaluate(() => sessionStorage.getItem("tavrin-tls-operation"));
      if (id) assert.equal(stored, id);
      else assert.match(stored, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await page.locator(".progress-dialog").getByRole("link").waitFor();
      assert.equal(await page.locator(".progress-dialog a").getAttribute("href"), httpsOrigin + "/settings/https");
      await assertAccessibleInLanguages(page, "tls-progress on HTTPS", "[aria-modal=true]");
      await page.locator(".progress-dialog").getByRole("button", { name: "Close" }).click();
      assert.equal(await page.evaluate(() => sessionStorage.getItem("tavrin-tls-operation")), null);
      await panel(page).getByText("HTTPS active").waitFor();
      await walkDialog(page, panel(page).getByRole("button", { name: "Disable", exact: true }), "tls-disable");

      // Automatic certificates by HTTP-01 on a server that is local only: the review
      // blocks, and the body it checked carries no DNS part.
      const diagnoses = recordRequests(page, "POST", "/network/diagnostics");
      await fill(page, "HTTPS mode", "letsencrypt");
      await fill(page, "Validation method", "http-01");
      await fill(page, "Contact email", "admin@example.test");
      await panel(page).locator("label", { hasText: "I accept the terms of service of" }).locator("input").check();
      await panel(page).getByRole("button", { name: "Validate and apply" }).click();
      await reviewChecks(page);
      await review(page).getByText("Direct HTTP-01 requires Local and network.", { exact: false }).waitFor();
      await acknowledgeIfAsked(page);
      assert.equal(await review(page).getByRole("button", { name: "Continue" }).isDisabled(), true);
      assert.equal("dns" in diagnoses[0].tls, false);
      assert.equal(diagnoses[0].tls.chain_file, null);
      assert.equal(diagnoses[0].tls.challenge_method, "http-01");
      await page.keyboard.press("Escape");
      await review(page).waitFor({ state: "detached" });
      assert.equal(puts.length, 1);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      busy.close();
      await server.stop();
    }
  });

  it("reverse proxy: no public port is sent and the dialog ends with the proxy applied", async () => {
    const server = await tlsServer();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const { page, problems } = await watchedPage(context, server.origin, quietStatuses);
      const puts = recordRequests(page, "PUT", "/tls");
      await page.goto(server.origin + "/settings/https");
      await panel(page).locator("form").waitFor();
      await fill(page, "HTTPS mode", "reverse_proxy");
      await fill(page, "Domain name", domain);
      await panel(page).getByRole("button", { name: "Validate and apply" }).click();
      await reviewChecks(page);
      await acknowledgeIfAsked(page);
      await review(page).getByRole("button", { name: "Continue" }).click();
      await page.locator(".progress-dialog[data-state=proxy]").waitFor({ timeout: 60000 });
      await page.locator(".progress-dialog").getByText("Reverse proxy configuration applied.").waitFor();
      await walkOpenDialog(page, "tls-progress", panel(page).getByRole("button", { name: "Validate and apply" }));
      assert.equal(puts.length, 1);
      assert.equal("public_https_port" in puts[0].config, false);
      assert.equal(puts[0].config.mode, "reverse_proxy");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});
