// What the browser tests share: the built test server on a temporary data
// folder, a page that records policy violations and foreign requests, and the
// layout check.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { brokenWords } from "../../../../test-support/broken-words.mjs";
import { lowContrastControls } from "../../../../test-support/low-contrast.mjs";
import { accessibilityFindings as checkAccessibility } from "../../../../test-support/axe-check.mjs";
import { freePort } from "../../../../test-support/free-port.mjs";

export { brokenWords, freePort, lowContrastControls };

// axe-core's findings above minor on the page, or on what `within` selects, from the console's own copy.
export const accessibilityFindings = (page, within = null) => checkAccessibility(page, import.meta.url, within);

export const binary = process.env.TAVRIN_TEST_SERVER_BINARY;
export const browserPath = process.env.TAVRIN_CHROMIUM || "/usr/bin/chromium";
export const screenshots = process.env.TAVRIN_SCREENSHOT_DIR;

// A root authority and a leaf for `domain`, made by openssl in a temporary folder.
export function makeCertificates(domain) {
  const folder = mkdtempSync(join(tmpdir(), "tavrin-test-tls-"));
  const file = (name) => join(folder, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  const key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...key, "-keyout", file("root.key"), "-out", file("root.pem"), "-days", "2", "-subj", "/CN=Test Root",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", ...key, "-keyout", file("leaf.key"), "-out", file("leaf.csr"), "-subj", "/CN=" + domain);
  writeFileSync(file("leaf.ext"), `subjectAltName=DNS:${domain}\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n` +
    "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  openssl("x509", "-req", "-in", file("leaf.csr"), "-CA", file("root.pem"), "-CAkey", file("root.key"), "-CAcreateserial",
    "-days", "2", "-out", file("leaf.pem"), "-extfile", file("leaf.ext"));
  return { root: file("root.pem"), certificate: file("leaf.pem"), key: file("leaf.key"), remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// With `models`, the data folder is laid out by the fixture program first:
// the stand-in engine and those models installed, and a client key for them;
// `fixture` adds arguments of the fixture program. With `scenario`, the
// stand-in engine follows it. `env` adds TAVRIN_TEST_* variables for the
// server; `readyMs` is how long it may take to say it is ready.
export async function startServer({ models = [], fixture = [], scenario, env = {}, readyMs = 60000 } = {}) {
  const data = mkdtempSync(join(tmpdir(), "tavrin-console-"));
  let clientKey = null;
  if (models.length) {
    const args = ["--data-dir", data, "--engine", process.env.TAVRIN_STANDIN_ENGINE, ...models.flatMap((m) => ["--model", m]), ...fixture];
    clientKey = execFileSync(process.env.TAVRIN_SERVER_FIXTURE, args, { encoding: "utf8" }).trim();
  }
  if (scenario) writeFileSync(join(data, "engines/standin/runtime/standin-scenario.json"), JSON.stringify(scenario));
  const port = await freePort();
  let run = await serverOn({ data, port, env, readyMs });
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    data,
    clientKey,
    // Stopped and started again on the same folder and port: the restart an update causes.
    async restart(between = async () => {}) {
      await run.stop();
      await between();
      run = await serverOn({ data, port, env, readyMs });
    },
    // How many times the server has said it serves plain HTTP, and a wait for
    // a later one: a change of address or port binds its listeners anew.
    readyLines: () => run.readyLines(),
    rebound: (after) => run.rebound(after),
    async stopOnly() {
      await run.stop();
    },
    async stop() {
      await run.stop();
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// One run of the server on a data folder, once it says it is ready.
async function serverOn({ data, port, env, readyMs }) {
  // No test reaches the internet: the public catalog's sources are a closed
  // port on this machine unless the test names its fakes.
  const offline = { HF_ENDPOINT: "http://127.0.0.1:9", TAVRIN_ENGINE_RELEASES_URL: "http://127.0.0.1:9", HF_TOKEN: "" };
  const child = spawn(binary, ["--data-dir", data, "--port", String(port)], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...offline, ...env },
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  let out = "";
  let ready = 0;
  const waiting = new Set();
  child.stdout.on("data", (d) => {
    out += d;
    const lines = out.split("\n");
    out = lines.pop();
    ready += lines.filter((line) => line.startsWith("SERVER_READY") && line.includes("transport=http")).length;
    for (const waiter of waiting) waiter();
  });
  const readyPast = (after, ms) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      waiting.delete(check);
      reject(new Error("server not ready: " + stderr));
    }, ms);
    const check = () => {
      if (ready <= after) return;
      clearTimeout(timer);
      waiting.delete(check);
      resolve();
    };
    waiting.add(check);
    check();
  });
  await new Promise((resolve, reject) => {
    readyPast(0, readyMs).then(resolve, reject);
    child.on("exit", (code) => reject(new Error(`server exited ${code}: ${stderr}`)));
  });
  return {
    readyLines: () => ready,
    rebound: (after) => readyPast(after, 30000),
    async stop() {
      child.kill("SIGTERM");
      await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.on("exit", resolve)));
    },
  };
}

// A fake service program that prints NAME=value lines and then `ready`, and
// serves until its standard input closes: those variables, and a stop.
export async function startFakeProgram(program, args, ready) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
  const env = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${program} not ready`)), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      if (!out.includes(ready)) return;
      clearTimeout(timer);
      resolve(Object.fromEntries(out.split("\n").filter((l) => l.includes("=")).map((l) => l.split(/=(.*)/s).slice(0, 2))));
    });
    child.on("exit", (code) => reject(new Error(`${program} exited ${code}`)));
  });
  return {
    env,
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)));
    },
  };
}

// The model hub and the release list on loopback (tavrin-fake-public-sources).
export const startPublicSources = (args = []) =>
  startFakeProgram(process.env.TAVRIN_FAKE_PUBLIC_SOURCES, args, "PUBLIC_SOURCES_READY");

export async function api(origin, method, path, body, headers = {}) {
  for (let attempt = 0; ; attempt++) {
    try {
      const response = await fetch(origin + "/api/v1" + path, {
        method,
        headers: { "content-type": "application/json", origin, ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: response.status, body: await response.json().catch(() => ({})) };
    } catch (failure) {
      if (method !== "GET" || attempt >= 40) throw failure;
      await new Promise((done) => setTimeout(done, 250));
    }
  }
}

// A page that records policy violations, page errors, console errors (but
// those of the answer statuses given) and requests to any origin but the ones given.
export async function watchedPage(context, origins, quiet = /status of (401|403|429)/) {
  const allowed = new Set([origins].flat());
  const page = await context.newPage();
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && !quiet.test(message.text()))
      problems.push("console: " + message.text());
  });
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (!allowed.has(url.origin) && url.protocol !== "data:") problems.push("other origin: " + request.url());
  });
  return { page, problems };
}

export async function assertNoOverflow(page, label) {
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

export async function assertWholeWords(page, selector, label) {
  assert.deepEqual(await brokenWords(page, selector), [], `${label}: words split across lines`);
}

// The texts matched are drawn at least `minimum` CSS pixels high: text
// inside an SVG counts at the size the drawing is scaled to.
export async function assertTextAtLeast(page, selector, minimum, label) {
  const sizes = await page.evaluate((selector) => [...document.querySelectorAll(selector)].filter((e) => e.textContent.trim()).map((element) => {
    const size = parseFloat(getComputedStyle(element).fontSize);
    const matrix = element instanceof SVGElement ? element.getScreenCTM() : null;
    const scale = matrix ? Math.hypot(matrix.a, matrix.b) : 1;
    return { text: element.textContent, px: Math.round(size * scale * 10) / 10 };
  }), selector);
  assert.ok(sizes.length > 0, `${label}: no text matches ${selector}`);
  assert.deepEqual(sizes.filter((s) => s.px < minimum), [], `${label}: texts smaller than ${minimum} px`);
}

// Every character the page shows has a glyph in an installed font (asked of
// fontconfig, which chromium draws its fonts from): no missing-glyph boxes.
const covered = new Map();
export async function assertGlyphsCovered(page, label) {
  const text = await page.evaluate(() => {
    const parts = [document.body.innerText, document.title];
    for (const element of document.querySelectorAll("[placeholder]")) parts.push(element.getAttribute("placeholder"));
    for (const element of document.querySelectorAll("[data-label]")) parts.push(element.getAttribute("data-label"));
    return parts.join("");
  });
  const missing = [];
  for (const character of new Set(text)) {
    const point = character.codePointAt(0);
    if (point <= 0x20 || (point >= 0x7f && point <= 0xa0) || character === "\u200b") continue;
    if (!covered.has(point)) {
      const fonts = execFileSync("fc-list", [`:charset=${point.toString(16)}`, "file"], { encoding: "utf8" }).trim();
      covered.set(point, fonts !== "");
    }
    if (!covered.get(point)) missing.push(`U+${point.toString(16).toUpperCase().padStart(4, "0")} ${character}`);
  }
  assert.deepEqual(missing, [], `${label}: characters without a glyph in the installed fonts`);
}

export const launchOptions = (args = []) => ({
  executablePath: browserPath,
  args: [...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []), ...args],
});

// The open dialog owns the keyboard: focus is inside it (on a field or an
// action, not the box itself), Tab and Shift+Tab pressed more times than it
// has controls never leave it, Escape closes it, and focus is back on
// `opener` (when given). The screenshot shows it as opened, focus inside.
export async function walkOpenDialog(page, label, opener = null) {
  const focus = () => page.evaluate(() => {
    const dialogs = document.querySelectorAll("[aria-modal=true]");
    const top = dialogs[dialogs.length - 1];
    const active = document.activeElement;
    return {
      open: dialogs.length,
      inside: !!top && top.contains(active),
      onBox: active === top,
      stops: top ? top.querySelectorAll("a[href], button, input, select, textarea, summary").length : 0,
      what: active ? `${active.tagName} ${(active.textContent || active.getAttribute("aria-label") || "").trim().slice(0, 40)}` : "none",
    };
  });
  // A dialog whose controls all wait for its first call holds focus on its box until one is there.
  await page.waitForFunction(() => {
    const dialogs = document.querySelectorAll("[aria-modal=true]");
    const top = dialogs[dialogs.length - 1];
    return !!top && top.contains(document.activeElement) && document.activeElement !== top;
  }, null, { timeout: 10000 }).catch(() => {});
  const opened = await focus();
  assert.ok(opened.open > 0, `${label}: a dialog is open`);
  assert.ok(opened.inside && !opened.onBox, `${label}: focus moved into the dialog, found on ${opened.what}`);
  if (screenshots) await page.screenshot({ path: join(screenshots, `dialog-${label}.png`) });
  await assertAccessibleInLanguages(page, `dialog ${label}`, "[aria-modal=true]");
  for (const key of ["Tab", "Shift+Tab"])
    for (let i = 0; i < opened.stops + 2; i++) {
      await page.keyboard.press(key);
      const now = await focus();
      assert.ok(now.inside, `${label}: ${key} ${i + 1} left the dialog for ${now.what}`);
    }
  await page.keyboard.press("Escape");
  await page.waitForFunction((count) => document.querySelectorAll("[aria-modal=true]").length === count - 1, opened.open);
  if (opener) await page.waitForFunction((element) => element === document.activeElement, await opener.elementHandle(), { timeout: 2000 })
    .catch(async () => assert.fail(`${label}: focus did not return to its opener but is on ${(await focus()).what}`));
}

// The page in the language of `code`, as a choice on the general tab makes it, once it shows it.
export async function useLanguage(page, code) {
  await page.evaluate((code) => {
    localStorage.setItem("tavrin-locale", code);
    window.dispatchEvent(new Event("tavrin-locale-change"));
  }, code);
  await page.waitForFunction((code) => document.documentElement.lang === code, code);
}

// The page in English and in German, each checked by axe-core; the page's language as it was after.
export async function assertAccessibleInLanguages(page, label, within = null) {
  const found = [];
  const was = await page.evaluate(() => document.documentElement.lang);
  for (const code of ["en", "de"]) {
    await useLanguage(page, code);
    for (const finding of await accessibilityFindings(page, within)) found.push(`${code}: ${finding}`);
  }
  await useLanguage(page, was);
  assert.deepEqual(found, [], `${label}: axe-core findings above minor`);
}

// Opens a dialog from the keyboard (focus on `opener`, Enter) and walks it.
export async function walkDialog(page, opener, label) {
  await opener.focus();
  const before = await page.evaluate(() => document.querySelectorAll("[aria-modal=true]").length);
  await page.keyboard.press("Enter");
  await page.waitForFunction((count) => document.querySelectorAll("[aria-modal=true]").length > count, before, { timeout: 30000 });
  await walkOpenDialog(page, label, opener);
}
