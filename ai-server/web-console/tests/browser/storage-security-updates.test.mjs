// The storage and security tabs and the updates page in Debian's chromium
// against the built test server: a folder tree made for the run, a model
// installed by the fixture program, and for updates the stand-in updater
// with its release catalog, across a real restart of the server.
//
//   TAVRIN_TEST_SERVER_BINARY=… TAVRIN_SERVER_FIXTURE=… TAVRIN_STANDIN_ENGINE=… TAVRIN_UPDATE_STANDIN=… \
//     node --test tests/browser/storage-security-updates.test.mjs
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import {
  accessibilityFindings, api, assertNoOverflow, binary, freePort, launchOptions, screenshots, startServer, useLanguage, walkDialog,
  watchedPage,
} from "./support.mjs";

const fixture = process.env.TAVRIN_SERVER_FIXTURE;
const engine = process.env.TAVRIN_STANDIN_ENGINE;
const updateStandin = process.env.TAVRIN_UPDATE_STANDIN;
const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

// Failed calls these tests expect the console to meet.
const expected = /status of 40[0139]|status of 429/;

// Screenshots and layout checks in English and German at both sizes, and axe-core's findings above minor in
// each; the language goes back to English afterwards.
async function layoutInTwoLanguages(page, name, waitFor) {
  const found = [];
  for (const language of ["en", "de"]) {
    await useLanguage(page, language);
    await waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      if (screenshots) await page.screenshot({ path: join(screenshots, `${name}-${language}-${size.width}.png`), fullPage: true });
      await assertNoOverflow(page, `${name} ${language} ${size.width}`);
    }
    await page.setViewportSize(sizes[0]);
    for (const finding of await accessibilityFindings(page)) found.push(`${language}: ${finding}`);
  }
  await useLanguage(page, "en");
  assert.deepEqual(found, [], `${name}: axe-core findings above minor`);
}


describe("storage and security tabs", {
  skip: !(binary && fixture && engine) && "TAVRIN_TEST_SERVER_BINARY, TAVRIN_SERVER_FIXTURE or TAVRIN_STANDIN_ENGINE is not set",
}, () => {
  let server;
  let browser;
  let tree;
  before(async () => {
    tree = mkdtempSync(join(tmpdir(), "tavrin-tree-"));
    mkdirSync(join(tree, "alpha"));
    mkdirSync(join(tree, "beta"));
    server = await startServer({ models: ["m1"] });
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    rmSync(tree, { recursive: true, force: true });
  });

  it("browses, creates and chooses a folder, then moves the installed components there", async () => {
    const context = await browser.newContext({ viewport: sizes[0] });
    const { page, problems } = await watchedPage(context, server.origin, expected);
    const before = await api(server.origin, "GET", "/component-storage");
    await page.goto(server.origin + "/settings/storage");
    const panel = page.locator("#settings-panel-storage");
    await panel.locator("form input").first().waitFor();
    await page.waitForFunction(() => document.querySelector("#settings-panel-storage form input")?.value);

    await walkDialog(page, panel.getByRole("button", { name: "Browse…" }), "folder-picker");
    await panel.getByRole("button", { name: "Browse…" }).click();
    const picker = page.locator(".folder-picker");
    await picker.waitFor();
    await picker.locator(".picker-path input").fill(tree);
    await picker.getByRole("button", { name: "Open", exact: true }).click();
    await picker.getByRole("button", { name: "alpha" }).waitFor();
    await picker.getByRole("button", { name: "beta" }).waitFor();
    // The root folder reads "/" once: in the trail (separators included) and in the volume list.
    const trail = await picker.locator(".breadcrumbs").evaluate((nav) => [...nav.querySelectorAll("button")]
      .map((b) => getComputedStyle(b, "::before").content.replace(/^"(.*)"$/, "$1").replace(/^none$/, "") + " " + b.textContent).join(" "));
    assert.equal(trail.split(/\s+/).filter((word) => word === "/").length, 1, trail);
    for (const root of await picker.locator(".picker-roots button").allInnerTexts())
      assert.doesNotMatch(root.trim(), /^(\S+)\s+\1$/, "a volume named as its path shows it once");
    await layoutInTwoLanguages(page, "storage-picker", () => picker.locator(".picker-folders li").first().waitFor());

    await picker.getByRole("button", { name: "New folder" }).click();
    await layoutInTwoLanguages(page, "storage-new-folder", () => picker.locator("form.settings-form input").waitFor());
    await picker.locator("form.settings-form input").fill("store");
    await picker.getByRole("button", { name: "Create", exact: true }).click();
    await picker.getByText("Folder created").waitFor();
    assert.ok(statSync(join(tree, "store")).isDirectory());
    await page.waitForFunction((path) => document.querySelector(".folder-picker .picker-path input")?.value === path, join(tree, "store"));
    await picker.getByRole("button", { name: "Choose this folder" }).click();
    await picker.waitFor({ state: "detached" });
    assert.equal(await panel.locator("form input").first().inputValue(), join(tree, "store"));

    const plan = page.getByRole("dialog", { name: "Move the installed components?" });
    await walkDialog(page, panel.getByRole("button", { name: "Save", exact: true }), "storage-plan");
    await panel.getByRole("button", { name: "Save", exact: true }).click();
    await plan.waitFor();
    // The stand-in engine is a small move: it reads in MiB, not as none.
    const volume = await plan.locator(".facts dd").first().textContent();
    assert.match(volume, /^\d[\d,.]* MiB$/);
    assert.notEqual(volume, "0 MiB");
    await layoutInTwoLanguages(page, "storage-plan", () => page.locator("[role=dialog]").waitFor());
    await plan.getByRole("button", { name: "Move", exact: true }).click();
    await plan.waitFor({ state: "detached" });
    await panel.getByText("Storage folder changed.").waitFor({ timeout: 60000 });
    const afterMove = await api(server.origin, "GET", "/component-storage");
    assert.notEqual(afterMove.body.root, before.body.root);
    assert.equal(afterMove.body.root, join(tree, "store"));
    await layoutInTwoLanguages(page, "storage", () => panel.getByRole("heading").first().waitFor());
    assert.deepEqual(problems, []);
    await context.close();
  });

  // The tab names the entry at fault as the server names it, and the folder it lies in: the chosen
  // folder's, or an installed component's in the current folder, which is then not blamed on the
  // chosen one. A preview that is cancelled, or refused, leaves the chosen folder as it was.
  it("names the entry that keeps a move from being made, and the folder it lies in", async () => {
    mkdirSync(join(tree, "cluttered", "models", "other-app"), { recursive: true });
    mkdirSync(join(tree, "cluttered", "engines"), { recursive: true });
    writeFileSync(join(tree, "cluttered", "engines", "notes.txt"), "not a component\n");
    mkdirSync(join(tree, "empty"));
    const real = realpathSync(tree);
    const english = JSON.parse(readFileSync(new URL("../../src/locales/en.json", import.meta.url), "utf8"));
    const named = (key, entry, folder) => english[key].replace("{entry}", entry).replace("{folder}", folder);
    const context = await browser.newContext({ viewport: sizes[0] });
    const { page, problems } = await watchedPage(context, server.origin, expected);
    await page.goto(server.origin + "/settings/storage");
    const panel = page.locator("#settings-panel-storage");
    const path = panel.locator("form input").first();
    await page.waitForFunction(() => document.querySelector("#settings-panel-storage form input")?.value);
    const save = (folder) => path.fill(folder).then(() => panel.getByRole("button", { name: "Save", exact: true }).click());
    const explained = panel.locator(".explained-error");

    // The last move's result is said until the next call, not beside its refusal.
    await panel.getByText("Storage folder changed.").waitFor();
    await save(join(tree, "cluttered"));
    await explained.getByText(named("ui.storage.conflictFolder", "other-app", join(real, "cluttered", "models")), { exact: true }).waitFor();
    assert.equal(await explained.locator("code").textContent(), "COMPONENT_STORAGE_CONFLICT");
    assert.equal(await panel.getByText("Storage folder changed.").count(), 0);
    rmSync(join(tree, "cluttered", "models", "other-app"), { recursive: true });
    await save(join(tree, "cluttered"));
    await explained.getByText(named("ui.storage.conflictFolder", "notes.txt", join(real, "cluttered", "engines")), { exact: true }).waitFor();
    if (screenshots) await page.screenshot({ path: join(screenshots, "storage-conflict-en-1280.png") });
    // A file given as the folder is named as a file, where a wrong kind of path would be blamed.
    await save(join(tree, "cluttered", "engines", "notes.txt"));
    await explained.getByText(named("ui.storage.notFolder", "notes.txt", join(tree, "cluttered", "engines")), { exact: true }).waitFor();
    assert.equal(await explained.locator("code").textContent(), "COMPONENT_STORAGE_NOT_FOLDER");

    const plan = page.getByRole("dialog", { name: "Move the installed components?" });
    await save(join(tree, "empty"));
    await plan.getByRole("button", { name: "Cancel", exact: true }).click();
    await plan.waitFor({ state: "detached" });
    assert.deepEqual(readdirSync(join(tree, "empty")), [], "a cancelled preview leaves the chosen folder as it was");

    // The components now live in the folder of the move before: a stray file in the engine's folder there.
    const current = (await api(server.origin, "GET", "/component-storage")).body.root;
    const engineFolder = join(realpathSync(current), "engines", "standin");
    writeFileSync(join(engineFolder, "runtime", "stray.log"), "left behind\n");
    await save(join(tree, "empty"));
    await explained.getByText(named("ui.storage.unmanagedFile", "runtime/stray.log", engineFolder), { exact: true }).waitFor();
    assert.equal(await explained.locator("code").textContent(), "COMPONENT_UNMANAGED_FILES");
    assert.deepEqual(readdirSync(join(tree, "empty")), []);
    if (screenshots) await page.screenshot({ path: join(screenshots, "storage-stray-in-current-en-1280.png") });
    rmSync(join(engineFolder, "runtime", "stray.log"));
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("creates keys once, reports a lost answer, keeps a refused form, and revokes", async () => {
    const context = await browser.newContext({ viewport: sizes[0] });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    const { page, problems } = await watchedPage(context, server.origin, /status of 40[0139]|status of 429|status of 500/);
    const posts = [];
    page.on("request", (r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/v1/clients" && posts.push(r));
    await page.goto(server.origin + "/settings/security");
    const panel = page.locator("#settings-panel-security");
    await walkDialog(page, panel.getByRole("button", { name: "Create a key" }), "create-key");
    await panel.getByRole("button", { name: "Create a key" }).click();
    const dialog = page.getByRole("dialog", { name: "Create a key" });
    await dialog.locator("input").first().fill("Browser app");
    await dialog.locator("input[name=read]").check();
    await dialog.locator("input[name=admin]").check();
    assert.equal(await dialog.locator("input[name=configure]").isChecked(), true);
    assert.equal(await dialog.locator("input[name=configure]").isDisabled(), true);
    await dialog.locator("input[name=admin]").uncheck();
    const ticked = await dialog.locator("input[type=checkbox]").evaluateAll((boxes) => boxes.filter((b) => b.checked).map((b) => b.name));
    assert.deepEqual(ticked, ["inference", "read"]);
    await layoutInTwoLanguages(page, "security-create", () => page.locator("[role=dialog]").waitFor());
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    const created = page.getByRole("dialog", { name: "Key created" });
    await created.waitFor();
    await layoutInTwoLanguages(page, "security-created", () => page.locator("[role=dialog] input[readonly]").waitFor());
    const secret = await created.locator("input[readonly]").inputValue();
    assert.ok(secret.length > 10);
    await created.getByRole("button", { name: "Copy", exact: true }).click();
    await created.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
    await created.getByRole("button", { name: "I have saved the key" }).click();
    assert.equal(await page.locator("body").innerHTML().then((html) => html.includes(secret)), false);
    await panel.locator("tr", { hasText: "Browser app" }).waitFor();
    const keys = await api(server.origin, "GET", "/clients");
    assert.deepEqual(keys.body.data.find((k) => k.name === "Browser app").scopes, ["inference", "read"]);

    // A lost answer: one POST, the uncertain warning, and the list asked again.
    await page.route("**/api/v1/clients", (route) =>
      route.request().method() === "POST"
        ? route.fulfill({ status: 500, contentType: "application/json", body: '{"error":{"code":"INTERNAL_ERROR"}}' })
        : route.continue());
    posts.length = 0;
    const listed = page.waitForRequest((r) => r.method() === "GET" && new URL(r.url()).pathname === "/api/v1/clients");
    await panel.getByRole("button", { name: "Create a key" }).click();
    await dialog.locator("input").first().fill("Lost app");
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await panel.getByText("Key creation not confirmed").waitFor();
    await listed;
    await page.waitForTimeout(1000);
    assert.equal(posts.length, 1);
    await page.unroute("**/api/v1/clients");

    await page.route("**/api/v1/clients", (route) =>
      route.request().method() === "POST"
        ? route.fulfill({ status: 400, contentType: "application/json", body: '{"error":{"code":"INVALID_REQUEST"}}' })
        : route.continue());
    await panel.getByRole("button", { name: "Create a key" }).click();
    await dialog.locator("input").first().fill("Refused app");
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    await dialog.getByText("INVALID_REQUEST").waitFor();
    await layoutInTwoLanguages(page, "security-create-refused", () => page.locator("[role=dialog]").getByText("INVALID_REQUEST").waitFor());
    assert.equal(await dialog.locator("input").first().inputValue(), "Refused app");
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    await page.unroute("**/api/v1/clients");

    const row = panel.locator("tr", { hasText: "Browser app" });
    await walkDialog(page, row.getByRole("button", { name: "Details" }), "key-details");
    await walkDialog(page, row.getByRole("button", { name: "Revoke" }), "key-revoke");
    await panel.locator("tr", { hasText: "Browser app" }).getByRole("button", { name: "Revoke" }).click();
    await page.getByRole("alertdialog", { name: "Revoke" }).getByRole("button", { name: "Revoke" }).click();
    await panel.getByRole("button", { name: /^Revoked/ }).click();
    await panel.locator("tr", { hasText: "Browser app" }).getByText("Revoked").waitFor();
    const revoked = await api(server.origin, "GET", "/clients");
    assert.equal(revoked.body.data.find((k) => k.name === "Browser app").revoked, true);
    await layoutInTwoLanguages(page, "security", () => panel.locator("tbody tr").first().waitFor());
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("refuses a short password locally, saves one outside the BMP and signs in with it", async () => {
    const context = await browser.newContext({ viewport: sizes[0] });
    const { page, problems } = await watchedPage(context, server.origin, expected);
    await page.goto(server.origin + "/settings/security");
    const panel = page.locator("#settings-panel-security");
    await panel.getByLabel(/Protect the administration/).check();
    await panel.locator("input[autocomplete=username]").fill("keeper");
    const fields = panel.locator("input[autocomplete=new-password]");
    await fields.nth(0).fill("1234567");
    await fields.nth(1).fill("1234567");
    const sent = [];
    page.on("request", (r) => r.method() === "PUT" && r.url().includes("/security/password") && sent.push(r));
    await panel.getByRole("button", { name: "Save", exact: true }).first().click();
    await panel.getByText("Use at least 8 characters.").first().waitFor();
    assert.equal(sent.length, 0);

    const astral = "𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞";
    await fields.nth(0).fill(astral);
    await fields.nth(1).fill(astral);
    const confirm = page.getByRole("alertdialog", { name: "Save and disconnect?" });
    await walkDialog(page, panel.getByRole("button", { name: "Save", exact: true }).first(), "admin-confirm");
    await panel.getByRole("button", { name: "Save", exact: true }).first().click();
    await confirm.waitFor();
    await confirm.getByRole("button", { name: "Save and disconnect" }).click();
    await page.waitForURL((url) => url.pathname === "/login");
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].postData()), { revision: JSON.parse(sent[0].postData()).revision, enabled: true, username: "keeper", password: astral });
    await page.locator("input[name=username]").fill("keeper");
    await page.locator("input[name=password]").fill(astral);
    await page.locator("button[type=submit]").click();
    await page.waitForURL((url) => url.pathname === "/settings/security");
    await panel.getByText("Administration protected").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

// The port edit moves the server to another port once saved: a server of its own.
describe("client keys required beside an unsaved port edit", { skip: !binary && "TAVRIN_TEST_SERVER_BINARY is not set" }, () => {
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

  it("merges the saved policy into the server draft, and the port edit saves afterwards", async () => {
    const context = await browser.newContext({ viewport: sizes[0] });
    const { page, problems } = await watchedPage(context, server.origin, expected);
    await page.goto(server.origin + "/settings/server");
    const port = page.locator("#settings-panel-server label:has(> span:text-is(\"HTTP port\")) input");
    await port.waitFor();
    await page.waitForFunction(() => document.querySelector("#settings-panel-server input[type=number]")?.value);
    const original = Number(await port.inputValue());
    const edited = await freePort();
    await port.fill(String(edited));

    await page.getByRole("tab", { name: "Security" }).click();
    const policy = page.locator("#settings-panel-security form", { hasText: "Application access" });
    await policy.getByLabel(/Require client keys/).check();
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "PUT" && new URL(r.url()).pathname === "/api/v1/settings"),
      policy.getByRole("button", { name: "Save", exact: true }).click(),
    ]);
    assert.equal(saved.status(), 200);
    const merged = (await saved.json()).settings;
    assert.equal(merged.require_client_keys, true);
    assert.equal(merged.port, original, "the policy save leaves the port edit out");
    await policy.getByText("Required", { exact: true }).waitFor();

    await page.getByRole("tab", { name: "Server" }).click();
    assert.equal(Number(await port.inputValue()), edited);
    // Once the port save is sent the server may leave the old port before the
    // page hears the answer: from then on only refused connections are expected.
    let beforeMove = problems.length;
    const [portSaved] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "PUT" && new URL(r.url()).pathname === "/api/v1/settings", { timeout: 60000 }),
      (async () => {
        await page.locator("#settings-panel-server").getByRole("button", { name: "Save", exact: true }).click();
        const review = page.locator(".review-dialog");
        await review.locator(".checks li").first().waitFor({ timeout: 30000 });
        const box = review.locator(".acknowledge input");
        if (await box.count()) await box.check();
        beforeMove = problems.length;
        await review.getByRole("button", { name: "Continue" }).click();
      })(),
    ]);
    assert.equal(portSaved.status(), 200, await portSaved.text());
    const body = (await portSaved.json()).settings;
    assert.equal(body.port, edited);
    assert.equal(body.require_client_keys, true, "the later save keeps the policy");
    assert.deepEqual(problems.slice(0, beforeMove), []);
    assert.deepEqual(problems.slice(beforeMove).filter((problem) => !problem.includes("net::ERR_CONNECTION_REFUSED")), []);
    await context.close();
  });
});

// The stand-in updater and its release catalog, driven a line at a time.
async function startUpdateStandin() {
  const folder = mkdtempSync(join(tmpdir(), "tavrin-update-standin-"));
  const child = spawn(updateStandin, [folder, "1.0.5", "Faster start-up.\n- Fixed the queue badge.", String(5 * 1024 * 1024 + 314573)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const env = JSON.parse(await next());
  return {
    env,
    async send(command) {
      const answered = next();
      child.stdin.write(command + "\n");
      assert.equal(await answered, "ok");
    },
    async stop() {
      child.stdin.end("quit\n");
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

describe("updates page", {
  skip: !(binary && updateStandin) && "TAVRIN_TEST_SERVER_BINARY or TAVRIN_UPDATE_STANDIN is not set",
}, () => {
  let updater;
  let server;
  let browser;
  before(async () => {
    updater = await startUpdateStandin();
    server = await startServer({ env: updater.env });
    browser = await chromium.launch(launchOptions());
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await updater?.stop();
  });

  it("saves the preferences in seconds, follows an update across the restart and ends on its history", async () => {
    const context = await browser.newContext({ viewport: sizes[0] });
    // While the server restarts, its calls fail: that is what the page shows as reconnecting.
    const { page, problems } = await watchedPage(context, server.origin, /status of 40[0139]|status of 429|status of 50[0-9]|ERR_CONNECTION_REFUSED|Failed to load resource/);
    await page.goto(server.origin + "/updates");
    const release = page.locator(".release", { hasText: "1.0.5" });
    await release.waitFor({ timeout: 30000 });
    await release.getByText("5.3 MiB").waitFor();
    await release.getByText("Fixed the queue badge.").waitFor();

    await page.getByText("Advanced").click();
    await page.locator("input[name=drain]").fill("2.5");
    const [saved] = await Promise.all([
      page.waitForRequest((r) => r.method() === "PUT" && new URL(r.url()).pathname === "/api/v1/settings"),
      page.locator(".updates form").getByRole("button", { name: "Save", exact: true }).click(),
    ]);
    assert.equal(JSON.parse(saved.postData()).update_drain_timeout_seconds, 150);
    await page.locator(".updates form").getByText("Saved").waitFor();
    assert.equal((await api(server.origin, "GET", "/settings")).body.update_drain_timeout_seconds, 150);
    await layoutInTwoLanguages(page, "updates", () => release.waitFor());

    await walkDialog(page, release.getByRole("button", { name: "Update now" }), "update-confirm");
    await release.getByRole("button", { name: "Update now" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Update now" });
    await confirm.getByText("Install version 1.0.5").waitFor();
    await confirm.getByRole("button", { name: "Update now" }).click();
    await confirm.waitFor({ state: "detached" });
    const followed = await page.evaluate(() => sessionStorage.getItem("tavrin-update-pending"));
    assert.match(followed, /^[0-9a-f-]{36}$/);
    const progress = page.locator(".update-progress");
    await progress.getByText("Downloading and verifying packages").waitFor({ timeout: 30000 });
    await updater.send("bytes 36700160");
    await progress.locator("progress").waitFor();
    await layoutInTwoLanguages(page, "updates-progress", () => progress.waitFor());

    // Ready: the server drains (nothing runs) and asks the updater to apply.
    await updater.send("phase ready");
    await progress.getByText("Installing").waitFor({ timeout: 30000 });

    // The updater stops the server, installs and starts it again.
    await server.restart(async () => {
      await page.getByText("Reconnecting to the server…").waitFor({ timeout: 30000 });
      assert.equal(await page.locator(".error-banner").count(), 0, "the shell's banner stays silent");
      await updater.send("phase completed");
    });
    await page.waitForURL((url) => url.pathname === "/updates/history", { timeout: 60000 });
    await page.getByText("Reconnecting to the server…").waitFor({ state: "detached" });
    await page.locator(".update-entry", { hasText: "1.0.5" }).getByText("Update completed").waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tavrin-update-pending")), null);
    // Once: the administrator may go back to the active tab and stay there.
    await page.getByRole("tab", { name: "In progress" }).click();
    await page.waitForTimeout(4500);
    assert.equal(new URL(page.url()).pathname, "/updates");
    await page.getByText("No update in progress.").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
