// The settings dialog and the server administration screens in Debian's chromium,
// through the test host on the real chat backend, against the real server with
// an administrator password and the stand-in engine (CUDA listed, 40 layers fit).
// The cases build on each other: the connection made in one is used by the next,
// and the probe runs on the profile that the calibration case applied (the
// stand-in fails to start with more than 40 layers on its GPU). Its answers
// are slow enough for a probe to be left while it runs. Servers of their own
// show a first run and the catalog, against the fake catalog service or the
// fakes of the model hub and the release list; no server reaches the internet.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { brokenWords } from '../../../test-support/broken-words.mjs';
import { accessibilityFindings } from '../../../test-support/axe-check.mjs';
import { freePort } from '../../../test-support/free-port.mjs';
import { startFakeProgram, startPublicSources } from '../../../ai-server/web-console/tests/browser/support.mjs';
import { LANGUAGES } from '../scripts/shared-texts.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const browserPath = process.env.TAVRIN_CHROMIUM ?? '/usr/bin/chromium';
const skip = !existsSync(browserPath) && `${browserPath} is not installed`;
const screenshots = process.env.TAVRIN_SCREENSHOT_DIR;
const password = 'admin-password-1';
const wait = { timeout: 60_000 };

let server;
let serverOrigin;
let host;
let browser;
let origin;
let dataDir;
let gpuFolder;

async function startHost() {
  // No Secret Service on this bus: a remembered key cannot be kept.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
  const child = spawn(process.env.TAVRIN_CHAT_TEST_HOST, ['--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'], env });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^CHAT_HOST_READY port=(\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    child.once('exit', (code) => reject(new Error(`the host ended: ${code}`)));
  });
  return { child, port };
}

async function attempt(request) {
  const response = await fetch(`${origin}/chat_command`, { method: 'POST', body: JSON.stringify(request) });
  return { status: response.status, body: await response.json() };
}

async function command(request) {
  const { status, body } = await attempt(request);
  assert.equal(status, 200, JSON.stringify(body));
  return body;
}

async function setAdministratorPassword(at, key) {
  const headers = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' };
  const security = await (await fetch(`${at}/api/v1/security`, { headers })).json();
  const body = JSON.stringify({ revision: security.revision, enabled: true, username: 'admin', password });
  const set = await fetch(`${at}/api/v1/security/password`, { method: 'PUT', headers, body });
  assert.equal(set.status, 200, await set.text());
}

// A page on the host, with every chat_command request and reply it sends recorded.
// A reply is listed as it arrives; `answered()` gives the replies listed so far, their bodies read.
async function openPage() {
  const page = await browser.newPage({ locale: 'en-US', viewport: { width: 1100, height: 820 } });
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  const sent = [];
  const replies = [];
  const reading = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/chat_command')) sent.push(JSON.parse(request.postData()));
  });
  page.on('response', (response) => {
    if (!response.url().endsWith('/chat_command')) return;
    const reply = { request: JSON.parse(response.request().postData()), status: response.status(), body: null };
    replies.push(reply);
    reading.push(response.json().then((body) => { reply.body = body; }, () => undefined));
  });
  const answered = async () => {
    const count = replies.length;
    await Promise.all(reading.slice(0, count));
    return replies.slice(0, count);
  };
  const refused = [];
  page.on('console', (message) => message.type() === 'error' && refused.push(message.text()));
  await page.goto(`${origin}/`);
  await page.getByRole('button', { name: /^Settings/ }).waitFor();
  return { page, sent, replies, answered, refused };
}

// A dialog by its own title: dialogs opened from a dialog sit inside it.
const dialog = (page, title) =>
  page.locator('dialog[open]').filter({ has: page.locator(':scope > .modal-box > .modal-head > h2').getByText(title, { exact: true }) });
const hasKeys = (locator) => locator.evaluate((node) => node === document.activeElement);

async function openSettings(page, tab) {
  await page.getByRole('button', { name: /^Settings/ }).click();
  const settings = dialog(page, 'Settings');
  await settings.waitFor();
  if (tab === 'ai') await settings.getByRole('button', { name: 'Local AI' }).click();
  return settings;
}

async function snap(page, name) {
  if (!screenshots) return;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(screenshots, `chat-settings-${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

async function ticketAlive(ticket) {
  const { status, body } = await attempt({ op: 'management', ticket, action: 'admin_state', args: {} });
  if (status === 200) return true;
  assert.equal(body.code, 'CONNECTION_TEST_EXPIRED');
  return false;
}

async function until(check, what) {
  for (let i = 0; i < 600; ++i) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`never: ${what}`);
}

// An NVIDIA card, as nvidia-smi lists it, on the servers' path: the machine has a GPU to place layers
// on, whatever this one has.
function nvidiaSmi() {
  const folder = mkdtempSync(path.join(tmpdir(), 'chat-nvidia-smi-'));
  const program = path.join(folder, 'nvidia-smi');
  writeFileSync(program, '#!/bin/sh\necho "GPU-5e8f0a2c-77aa-4d1e-9b0e-0123456789ab, NVIDIA GeForce RTX 4090, 24564, 1234, 7, 00000000:01:00.0"\n');
  chmodSync(program, 0o755);
  return folder;
}

before(async () => {
  if (skip) return;
  const { startServer } = await import(path.join(root, 'test-support/openai-client/server.js'));
  gpuFolder = nvidiaSmi();
  process.env.PATH = `${gpuFolder}:${process.env.PATH}`;
  server = await startServer({ models: ['m1'], gpuRuntimes: true, scenario: { oom_above_layers: 40, chunk_interval_ms: 1500 } });
  serverOrigin = server.baseURL.replace(/\/v1$/, '');
  await setAdministratorPassword(serverOrigin, server.key);
  dataDir = mkdtempSync(path.join(tmpdir(), 'chat-settings-flow-'));
  host = await startHost();
  origin = `http://127.0.0.1:${host.port}`;
  browser = await chromium.launch({ executablePath: browserPath, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
});

after(async () => {
  await browser?.close();
  host?.child.kill();
  await server?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  if (gpuFolder) rmSync(gpuFolder, { recursive: true, force: true });
});

test('the general tab: the output budget range and the unsaved-changes prompt', { skip }, async () => {
  const { page, refused } = await openPage();
  const settings = await openSettings(page, 'general');
  const save = settings.getByRole('button', { name: 'Save', exact: true });
  const budget = settings.getByLabel('Output budget');
  // A refused budget says why beside it, and at the foot where the field is out of view.
  const why = 'The output budget is a whole number from 1 to 131072. Correct it to save the settings.';
  for (const [typed, enabled] of [['0', false], ['131073', false], ['1.5', false], ['', false], ['1', true], ['131072', true]]) {
    await budget.fill(typed);
    assert.equal(await save.isEnabled(), enabled, `budget ${JSON.stringify(typed)}`);
    assert.equal(await settings.getByText(why, { exact: true }).count(), enabled ? 0 : 1, `budget ${JSON.stringify(typed)}`);
  }
  await budget.fill('131073');
  await settings.getByRole('button', { name: 'Local AI' }).click();
  await settings.locator('.modal-foot').getByText(why, { exact: true }).waitFor();
  await settings.getByRole('button', { name: 'General' }).click();
  await budget.fill('131072');
  const languages = await settings.getByLabel('Language').locator('option').allTextContents();
  assert.deepEqual(languages.slice(0, 3), ['Automatic', 'Čeština', 'Dansk']);
  assert.equal(languages.length, 15);
  await snap(page, 'general');

  // The dialog keeps its place and size from tab to tab.
  const frame = async () => settings.locator(':scope > .modal-box').boundingBox();
  const general = await frame();
  await settings.getByRole('button', { name: 'Local AI' }).click();
  await settings.getByRole('button', { name: 'Connect AI Server' }).waitFor();
  assert.deepEqual(await frame(), general);
  await settings.getByRole('button', { name: 'General' }).click();

  // The budget is back as it was; only the theme differs. A stray click beside the dialog neither
  // closes it nor asks.
  await budget.fill('1024');
  await settings.getByLabel('Appearance').selectOption('dark');
  await page.mouse.click(5, 5);
  await page.waitForTimeout(300);
  const prompt = dialog(page, 'Unsaved changes');
  assert.equal(await prompt.count(), 0);
  assert.equal(await settings.count(), 1);
  // Cancel asks, says what would be lost, and offers going on as the primary way, where the keys are.
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await prompt.waitFor();
  assert.deepEqual(await prompt.locator('li').allTextContents(), ['Appearance']);
  const keep = prompt.getByRole('button', { name: 'Keep editing' });
  assert.equal(await keep.getAttribute('class'), 'primary');
  assert.equal(await keep.evaluate((node) => node === document.activeElement), true);
  assert.equal(await prompt.getByRole('button', { name: 'Discard' }).getAttribute('class'), null);
  await snap(page, 'unsaved-changes');
  await keep.click();
  await settings.getByLabel('Appearance').selectOption('system');
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await settings.waitFor({ state: 'detached' });
  assert.equal(await prompt.count(), 0);
  assert.deepEqual(refused, []);
  await page.close();
});

test('a new connection: its defaults, one live ticket, and a session-only save without a Secret Service', { skip }, async () => {
  const { page, answered } = await openPage();
  // The welcome's "Connect AI Server" opens the dialog of that name, over the Local AI tab. By its
  // keys: the address takes typing, and one Escape closes it with the settings opened for it.
  const welcome = page.locator('.welcome').getByRole('button', { name: 'Connect AI Server' });
  const connection = dialog(page, 'Connect AI Server');
  const settings = dialog(page, 'Settings');
  await welcome.focus();
  await page.keyboard.press('Enter');
  await connection.waitFor();
  assert.equal(await hasKeys(connection.getByLabel('Address', { exact: true })), true);
  await page.keyboard.press('Escape');
  await settings.waitFor({ state: 'detached' });
  assert.equal(await hasKeys(welcome), true);
  await welcome.click();
  await connection.waitFor();
  assert.equal(await settings.getByRole('button', { name: 'Local AI' }).getAttribute('aria-current'), 'page');
  const address = connection.getByLabel('Address', { exact: true });
  const local = connection.getByRole('button', { name: 'This computer' });
  const remote = connection.getByRole('button', { name: 'Another computer' });
  assert.equal(await address.inputValue(), 'http://localhost:32180');
  assert.equal(await local.getAttribute('aria-pressed'), 'true');
  await remote.click();
  assert.equal(await address.inputValue(), 'http://localhost:32180');
  assert.equal(await remote.getAttribute('aria-pressed'), 'true');
  await address.fill(serverOrigin);
  assert.equal(await local.getAttribute('aria-pressed'), 'true');
  await connection.getByLabel(/^Client key/).fill(server.key);

  const tickets = async () =>
    (await answered()).filter((reply) => reply.request.op === 'test_connection' && reply.status === 200).map((reply) => reply.body.ticket);
  const test = connection.getByRole('button', { name: 'Test connection' });
  await test.click();
  await connection.getByText('Connection successful').waitFor(wait);
  await test.click();
  await until(async () => (await tickets()).length === 2, 'two tests answered');
  await connection.getByText('Connection successful').waitFor(wait);
  const [first, second] = await tickets();
  assert.equal(await ticketAlive(first), false);
  assert.equal(await ticketAlive(second), true);

  // Closing the dialog without using the connection asks about what was typed, gives its ticket
  // back, and closes the settings opened with it.
  await connection.getByRole('button', { name: 'Cancel' }).click();
  const asked = dialog(page, 'Unsaved changes');
  assert.deepEqual(await asked.locator('li').allTextContents(), ['Address', 'Client key']);
  await asked.getByRole('button', { name: 'Discard' }).click();
  await until(async () => !(await ticketAlive(second)), 'the closed dialog dropped its ticket');
  await settings.waitFor({ state: 'detached' });

  await welcome.click();
  await address.fill(serverOrigin);
  await connection.getByLabel(/^Client key/).fill(server.key);
  assert.equal(await connection.getByLabel('Remember the key').isChecked(), true);
  await test.click();
  await connection.getByRole('button', { name: 'Use connection' }).click();
  await settings.getByText('Connection adopted in this draft').waitFor();
  // The keys go to what makes it active.
  assert.equal(await hasKeys(settings.getByRole('button', { name: 'Save', exact: true })), true);
  await until(async () => (await tickets()).length >= 3, 'the third test answered');
  const adopted = (await tickets()).at(-1);
  assert.equal(await ticketAlive(adopted), true);

  await settings.getByRole('button', { name: 'Save', exact: true }).click();
  // The refusal is said once, truly, in view, and the keys stay in the dialog on it.
  const refusal = settings.getByText('The system keyring did not take the key, so nothing was saved.', { exact: true });
  await refusal.waitFor(wait);
  assert.equal(await refusal.count(), 1);
  assert.equal(await settings.getByText('Key kept', { exact: false }).count(), 0);
  assert.equal(await refusal.evaluate((node) => node.closest('dialog').contains(document.activeElement) && document.activeElement.contains(node)), true);
  const seen = await refusal.evaluate((node) => {
    const box = node.getBoundingClientRect();
    const frame = node.closest('.modal-body').getBoundingClientRect();
    return box.top >= frame.top && box.bottom <= frame.bottom && box.bottom <= window.innerHeight;
  });
  assert.equal(seen, true);
  await snap(page, 'keyring-refused');
  // From the refusal the keys go on to its own controls, not back up to the dialog's close button.
  await page.keyboard.press('Tab');
  assert.equal(await hasKeys(settings.locator('.settings-content details > summary').first()), true);
  await page.keyboard.press('Tab');
  assert.equal(await hasKeys(settings.getByRole('button', { name: 'Session only' })), true);
  await settings.getByRole('button', { name: 'Session only' }).click();
  await settings.waitFor({ state: 'detached', ...wait });
  const saves = async () => (await answered()).filter((reply) => reply.request.op === 'save_settings');
  await until(async () => (await saves()).length >= 2, 'both saves answered');
  const saved = await saves();
  assert.deepEqual(saved.map((reply) => [reply.request.remember, reply.status]), [[true, 422], [false, 200]]);
  assert.equal(saved[0].body.code, 'VAULT_UNAVAILABLE');
  const snapshot = await command({ op: 'snapshot' });
  assert.equal(snapshot.secret_status, 'session');
  assert.equal(snapshot.connection.url, serverOrigin);
  await page.close();
});

test('keeping the saved key sends no key, and typing one unticks it', { skip }, async () => {
  const { page, sent } = await openPage();
  const settings = await openSettings(page, 'ai');
  await settings.getByRole('button', { name: 'Change connection' }).click();
  const connection = dialog(page, 'Change connection');
  const keep = connection.getByRole('checkbox', { name: 'Keep the current key' });
  assert.equal(await keep.isChecked(), true);
  await connection.getByRole('button', { name: 'Test connection' }).click();
  await connection.getByText('Connection successful').waitFor(wait);
  const request = sent.filter((entry) => entry.op === 'test_connection').at(-1);
  assert.equal(request.key, null);
  assert.equal(request.keep_key, true);

  await connection.getByLabel(/^Client key/).fill('typed');
  assert.equal(await keep.isChecked(), false);
  assert.equal(await keep.isDisabled(), true);
  assert.equal(await connection.getByText('Connection successful').count(), 0);
  await connection.getByRole('button', { name: 'Cancel' }).click();
  await dialog(page, 'Unsaved changes').getByRole('button', { name: 'Discard' }).click();
  await connection.waitFor({ state: 'detached' });
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await settings.waitFor({ state: 'detached' });
  await page.close();
});

test('a connection test moves none of the dialog\'s controls, and a success shows no error', { skip }, async () => {
  const { page } = await openPage();
  const settings = await openSettings(page, 'ai');
  await settings.getByRole('button', { name: 'Change connection' }).click();
  const connection = dialog(page, 'Change connection');
  const controls = {
    local: connection.getByRole('button', { name: 'This computer' }),
    address: connection.getByLabel('Address', { exact: true }),
    key: connection.getByLabel(/^Client key/),
    keep: connection.getByRole('checkbox', { name: 'Keep the current key' }),
    remember: connection.getByRole('checkbox', { name: 'Remember the key' }),
    test: connection.getByRole('button', { name: 'Test connection' }),
    cancel: connection.getByRole('button', { name: 'Cancel' }),
    use: connection.getByRole('button', { name: 'Use connection' }),
  };
  const boxes = async (names) => Object.fromEntries(await Promise.all(names.map(async (name) => [name, await controls[name].boundingBox()])));
  const all = Object.keys(controls);
  await controls.test.waitFor();
  const before = await boxes(all);
  await snap(page, 'connect-before-test');

  const hint = 'Test this address and key before using the connection.';
  assert.equal(await connection.getByText(hint).count(), 1);
  await controls.test.click();
  await connection.getByText('Connection successful').waitFor(wait);
  assert.deepEqual(await boxes(all), before);
  assert.equal(await connection.locator('.error-note').count(), 0);
  assert.equal(await settings.locator('.error-note').count(), 0);
  // Tested, the dialog no longer asks for a test: it says what comes next.
  assert.equal(await connection.getByText(hint).count(), 0);
  await connection.getByText('Use this connection, then save the settings to make it active.').waitFor();
  await snap(page, 'connect-after-test');

  // A refused key: its note takes the result's place, and moves nothing, the dialog's foot included.
  await controls.key.fill('tvk_not_a_key');
  await controls.test.click();
  await connection.locator('.error-note').waitFor(wait);
  assert.deepEqual(await boxes(all), before);
  await snap(page, 'connect-after-failed-test');
  await controls.cancel.click();
  await dialog(page, 'Unsaved changes').getByRole('button', { name: 'Discard' }).click();
  await connection.waitFor({ state: 'detached' });
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await settings.waitFor({ state: 'detached' });
  await page.close();
});

test('the administrator signs in, changes the server settings and signs out', { skip }, async () => {
  const { page } = await openPage();
  const settings = await openSettings(page, 'ai');
  // By its keys, the sign-in takes the user name at once, and one Escape gives the keys back.
  const signIn = settings.getByRole('button', { name: 'Sign in' });
  const login = dialog(page, 'Sign in');
  await signIn.focus();
  await page.keyboard.press('Enter');
  await login.waitFor();
  assert.equal(await hasKeys(login.getByLabel('Username')), true);
  await page.keyboard.press('Escape');
  await login.waitFor({ state: 'detached' });
  assert.equal(await hasKeys(signIn), true);
  await signIn.click();
  await login.getByLabel('Username').fill('admin');
  await login.getByLabel('Password').fill('wrong-password');
  await login.getByRole('button', { name: 'Sign in' }).click();
  await login.getByText('Incorrect username or password. Try again.').waitFor(wait);
  assert.equal(await login.getByLabel('Password').inputValue(), '');
  await login.getByLabel('Password').fill(password);
  await login.getByLabel('Password').press('Enter');
  await login.waitFor({ state: 'detached', ...wait });
  await settings.getByRole('button', { name: 'Sign out' }).waitFor();
  await settings.getByRole('button', { name: 'Configure · m1' }).waitFor(wait);
  const snapshot = await command({ op: 'snapshot' });
  assert.deepEqual(await command({ op: 'management', connection_id: snapshot.connection.id, action: 'admin_state' }), { active: true });

  await settings.getByRole('button', { name: 'Advanced settings' }).click();
  const advanced = dialog(page, 'Advanced settings');
  const idle = advanced.getByLabel('Unload after inactivity (minutes)');
  await idle.waitFor(wait);
  const apply = advanced.getByRole('button', { name: 'Apply to server' });
  for (const [typed, enabled] of [['0.1', false], ['1441', false], ['0.15', false], ['0', true], ['1', true], ['1440', true]]) {
    await idle.fill(typed);
    assert.equal(await apply.isEnabled(), enabled, `idle ${typed}`);
  }
  await idle.fill('5');
  await apply.click();
  await advanced.getByText('Saved', { exact: true }).waitFor(wait);
  const stored = await command({ op: 'management', connection_id: snapshot.connection.id, use_admin: true, action: 'settings' });
  assert.equal(stored.idle_timeout_seconds, 300);
  // Escape closes the dialog on top, and leaves the settings under it open.
  await idle.press('Escape');
  await advanced.waitFor({ state: 'detached' });
  assert.equal(await settings.isVisible(), true);
  // Opened again, the stored value is selected whole: what is typed replaces it.
  await settings.getByRole('button', { name: 'Advanced settings' }).click();
  await until(async () => (await idle.inputValue()) === '5' && (await hasKeys(idle)), 'the stored timeout shown with the keys');
  await page.keyboard.type('0.1');
  assert.equal(await idle.inputValue(), '0.1');
  await snap(page, 'advanced-typed');
  await idle.fill('5');
  await idle.press('Escape');
  await advanced.waitFor({ state: 'detached' });
  // This build's catalog is the public one: the panel offers it beside the installed model and says nothing of
  // a missing service. Its sources are a closed port here, and the catalog names the one out of reach.
  await snap(page, 'local-ai');
  assert.equal(await settings.getByText('No catalog service', { exact: false }).count(), 0);
  await settings.getByRole('button', { name: 'Add a model' }).click();
  const catalog = dialog(page, 'Catalog');
  await catalog.getByRole('alert').getByText(textsOf('en')('hubUnreachable'), { exact: true }).waitFor(wait);
  await snap(page, 'catalog-unreachable');
  await catalog.getByRole('button', { name: 'Close' }).last().click();
  await catalog.waitFor({ state: 'detached' });

  await settings.getByRole('button', { name: 'Sign out' }).click();
  await settings.getByRole('button', { name: 'Sign in' }).waitFor(wait);
  assert.deepEqual(await command({ op: 'management', connection_id: snapshot.connection.id, action: 'admin_state' }), { active: false });
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await page.close();
});

// A page of the host in the language `code`, with the settings open at Local AI: its texts by key.
async function panelIn(code) {
  const { preferences } = await command({ op: 'snapshot' });
  await command({ op: 'save_settings', ticket: null, preferences: { ...preferences, locale: code } });
  const page = await browser.newPage({ viewport: { width: 1100, height: 820 } });
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  await page.goto(`${origin}/`);
  await page.locator(`html[lang="${code}"]`).waitFor({ state: 'attached' });
  const t = textsOf(code);
  await page.getByRole('button', { name: new RegExp(`^${t('settings')}`) }).click();
  const panel = dialog(page, t('settings'));
  await panel.getByRole('button', { name: t('localAI') }).click();
  return { page, t, panel };
}

// axe-core's findings above minor on the dialogs open, each named by `label`.
async function dialogFindings(page, label) {
  if (screenshots) await page.screenshot({ path: path.join(screenshots, `chat-axe-${label.replaceAll(' ', '-')}.png`) });
  return (await accessibilityFindings(page, import.meta.url, 'dialog[open]')).map((finding) => `${label}: ${finding}`);
}

// The administrator's sign-in, as it opens and once refused, and a model's removal, in English and German.
test('axe-core finds nothing above minor on the sign-in and the removal in English and German', { skip }, async () => {
  const { preferences, connection } = await command({ op: 'snapshot' });
  const admin = { op: 'management', connection_id: connection.id, use_admin: true };
  const found = [];
  try {
    for (const code of ['en', 'de']) {
      const { page, t, panel } = await panelIn(code);
      await panel.getByRole('button', { name: t('ui.login') }).click();
      const login = dialog(page, t('ui.login'));
      await login.getByLabel(t('ui.auth.username')).fill('admin');
      found.push(...await dialogFindings(page, `${code} sign-in`));
      await login.getByLabel(t('ui.password')).fill('wrong-password');
      await login.getByRole('button', { name: t('ui.login') }).click();
      await login.locator('.error-note').waitFor(wait);
      found.push(...await dialogFindings(page, `${code} sign-in refused`));
      await login.getByLabel(t('ui.password')).fill(password);
      await login.getByLabel(t('ui.password')).press('Enter');
      await login.waitFor({ state: 'detached', ...wait });
      await panel.getByRole('button', { name: `${t('ui.remove')} · m1` }).click();
      const removal = dialog(page, t('ui.confirmRemove'));
      await removal.waitFor();
      found.push(...await dialogFindings(page, `${code} removal`));
      await page.keyboard.press('Escape');
      await removal.waitFor({ state: 'detached' });
      await command({ ...admin, action: 'logout' });
      await page.close();
    }
  } finally {
    await command({ op: 'save_settings', ticket: null, preferences });
  }
  assert.deepEqual(found, []);
});

test('a calibration is tracked to its result, used in the draft, applied, and a conflict reconciled', { skip }, async () => {
  const { page } = await openPage();
  const snapshot = await command({ op: 'snapshot' });
  const admin = { op: 'management', connection_id: snapshot.connection.id, use_admin: true };
  await command({ ...admin, action: 'login', args: { username: 'admin', password } });

  const settings = await openSettings(page, 'ai');
  await settings.getByRole('button', { name: 'Configure · m1' }).click();
  const editor = dialog(page, 'Configure · m1');
  const backend = editor.getByLabel('Compute backend');
  await backend.waitFor(wait);
  // The server found its GPU: the placement is offered, and nothing says there is none.
  await editor.getByText('Maximum GPU — recommended').waitFor(wait);
  assert.equal(await editor.getByText('No GPU was found', { exact: false }).count(), 0);
  await backend.selectOption('cuda');
  await editor.getByText('CUDA: Ready').waitFor(wait);
  await editor.getByRole('button', { name: 'Determine automatically' }).click();

  const tracker = dialog(page, 'Determining a stable value');
  await tracker.waitFor(wait);
  await tracker.getByText(/^Currently testing ngl = \d+$/).waitFor({ timeout: 120_000 });
  await tracker.getByText(/^Stable value found: ngl = 40\. · Context: \d+$/).waitFor({ timeout: 300_000 });
  await tracker.getByRole('button', { name: 'Use result' }).click();
  await editor.getByText('This result only changes the draft. Apply it explicitly to the server.').waitFor();
  assert.equal(await editor.getByLabel('GPU layers').inputValue(), '40');
  assert.equal(await editor.getByRole('radio', { name: 'Custom' }).isChecked(), true);
  await editor.getByRole('button', { name: 'Apply to server' }).click();
  await editor.getByText('Saved · Applies to future jobs').waitFor(wait);
  const applied = (await command({ ...admin, action: 'profile', args: { model: 'm1' } })).profile;
  assert.equal(applied.backend, 'cuda');
  assert.deepEqual(applied.gpu_settings.cuda, { mode: 'custom', layers: 40 });

  // The server's profile moves on while the editor holds an older revision.
  await command({ ...admin, action: 'save_profile', args: { model: 'm1', profile: { ...applied, batch: 256 } } });
  await editor.getByText('Advanced settings').click();
  await editor.getByLabel('Batch', { exact: false }).fill('1024');
  await editor.getByRole('button', { name: 'Apply to server' }).click();
  await editor.getByRole('heading', { name: 'Reconcile draft' }).waitFor(wait);
  await editor.getByRole('button', { name: 'Reconcile draft' }).click();
  await editor.getByRole('button', { name: 'Apply to server' }).click();
  await editor.getByText('Saved · Applies to future jobs').waitFor(wait);
  const reconciled = (await command({ ...admin, action: 'profile', args: { model: 'm1' } })).profile;
  assert.equal(reconciled.batch, 1024);
  assert.equal(reconciled.revision, applied.revision + 2);
  // One Escape closes the editor, not the settings under it.
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });
  assert.equal(await settings.isVisible(), true);

  // The panel lists the finished calibration until it is dismissed.
  const entry = settings.locator('.journal-entry', { hasText: 'm1' });
  await entry.waitFor(wait);
  assert.equal(await entry.locator('small').textContent(), 'Completed');
  await entry.click();
  const finished = dialog(page, 'Determining a stable value');
  await finished.getByRole('button', { name: 'Remove from the list' }).click();
  const confirm = dialog(page, 'Remove from the list');
  await confirm.getByText('Local history').waitFor();
  await confirm.getByRole('button', { name: 'Remove from the list' }).click();
  await finished.waitFor({ state: 'detached', ...wait });
  await entry.waitFor({ state: 'detached', ...wait });
  assert.deepEqual(await command({ op: 'management', connection_id: snapshot.connection.id, action: 'journal' }), []);
  await command({ ...admin, action: 'logout' });
  await page.close();
});

test('a narrow window keeps the server card\'s badges and its name clear of its button', { skip }, async () => {
  // A completion makes m1 the engine's active model, on the profile the calibration applied.
  const completion = await fetch(`${server.baseURL}/chat/completions`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'm1', messages: [{ role: 'user', content: 'hello' }], max_tokens: 4 }),
  });
  assert.equal(completion.status, 200, await completion.text());
  // Signed in, the panel reads the server's status, which names the active model.
  const { connection } = await command({ op: 'snapshot' });
  const admin = { op: 'management', connection_id: connection.id, use_admin: true };
  await command({ ...admin, action: 'login', args: { username: 'admin', password } });
  const { page } = await openPage();
  try {
    for (const width of [700, 390]) {
      await page.setViewportSize({ width, height: 800 });
      // The sidebar follows the width once the page has seen it change: shut at a phone's width.
      await page.locator(width <= 520 ? '.app.collapsed' : '.app:not(.collapsed)').waitFor();
      await snap(page, `chat-${width}`);
      // A phone's width lays the sidebar, with Settings, over the chat: it opens from the top bar.
      if (width <= 520) await page.locator('.top-bar .expand').click();
      const settings = await openSettings(page, 'ai');
      const card = settings.locator('.server-card');
      for (const name of ['API · Connected', 'Inference access · Ready', 'Active model']) {
        const badge = settings.locator('.badge').getByText(name, { exact: true });
        await badge.waitFor(wait);
        assert.equal(await badge.isVisible(), true, `${name} at ${width} px`);
      }
      const place = await card.evaluate((node) => {
        const boxes = [...node.querySelectorAll('.server-card-text > *, .server-card-text .badge')].map((item) => item.getBoundingClientRect());
        const button = node.querySelector(':scope > button').getBoundingClientRect();
        const frame = node.getBoundingClientRect();
        const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        return { clear: boxes.every((box) => apart(box, button)), inside: boxes.every((box) => box.right <= frame.right + 0.5) };
      });
      assert.deepEqual(place, { clear: true, inside: true }, `the card at ${width} px`);
      assert.deepEqual(await brokenWords(page, 'dialog[open] .server-card'), [], `words at ${width} px`);
      await snap(page, `local-ai-${width}`);
      await settings.getByRole('button', { name: 'Cancel' }).click();
      await settings.waitFor({ state: 'detached' });
    }
  } finally {
    await command({ ...admin, action: 'logout' });
  }
  await page.close();
});

test('with the inference key only: no administration, a probe per usable model', { skip }, async () => {
  const { page, sent, replies, answered } = await openPage();
  const settings = await openSettings(page, 'ai');
  // A key for chatting is a normal key: what it allows, and no error.
  await settings.getByText('This key is for chatting', { exact: false }).waitFor(wait);
  await settings.getByRole('button', { name: 'Test · m1' }).waitFor(wait);
  assert.equal(await settings.locator('.error-note').count(), 0, await settings.locator('.error-note').first().textContent().catch(() => ''));
  await snap(page, 'local-ai-chat-key');
  assert.equal(await settings.getByRole('button', { name: 'Add a model' }).isDisabled(), true);
  assert.equal(await settings.getByRole('button', { name: 'Advanced settings' }).isDisabled(), true);

  await settings.getByRole('button', { name: 'Test · m1' }).click();
  const probe = dialog(page, 'Test · m1');
  assert.equal(await probe.getByLabel('Prompt').inputValue(), 'OK');
  await probe.getByRole('button', { name: 'Test', exact: true }).click();
  await probe.locator('.probe-result, .error-note').first().waitFor(wait);
  assert.equal(await probe.locator('.error-note').count(), 0, await probe.locator('.error-note').textContent().catch(() => ''));
  await probe.getByText('Hello from the stand-in engine.').waitFor(wait);
  assert.match(await probe.locator('.probe-result small').textContent(), /^Status: Completed · Input tokens: \d+$/);
  await probe.getByRole('button', { name: 'Close' }).last().click();
  await probe.waitFor({ state: 'detached' });
  const started = sent.find((entry) => entry.action === 'probe');
  await until(async () => sent.some((entry) => entry.action === 'stop_probe' && entry.args.request_id === started.args.request_id), 'the probe stopped');
  assert.deepEqual(started.args, { model: 'm1', text: 'OK', request_id: started.args.request_id });

  // A probe left while it runs is cancelled in the backend.
  await settings.getByRole('button', { name: 'Test · m1' }).click();
  await probe.getByRole('button', { name: 'Test', exact: true }).click();
  await probe.getByRole('button', { name: 'Stop' }).waitFor();
  const running = sent.filter((entry) => entry.action === 'probe').at(-1);
  assert.notEqual(running.args.request_id, started.args.request_id);
  await probe.getByRole('button', { name: 'Close' }).last().click();
  await until(() => replies.some((reply) => reply.request.args?.request_id === running.args.request_id && reply.request.action === 'probe'), 'the left probe answered');
  const left = (await answered()).find((reply) => reply.request.action === 'probe' && reply.request.args.request_id === running.args.request_id);
  assert.equal(left.body.code, 'REQUEST_CANCELLED');

  // With four probes running elsewhere, a fifth is refused and shown as such.
  const connectionId = (await command({ op: 'snapshot' })).connection.id;
  const others = [1, 2, 3, 4].map((n) =>
    attempt({ op: 'management', connection_id: connectionId, action: 'probe', args: { model: 'm1', text: 'OK', request_id: `00000000-0000-4000-8000-00000000000${n}` } }));
  await settings.getByRole('button', { name: 'Test · m1' }).click();
  await until(async () => {
    await probe.getByRole('button', { name: 'Test', exact: true }).click();
    await probe.locator('.probe-result, .error-note').first().waitFor(wait);
    return (await probe.locator('.error-note').count()) === 1;
  }, 'a fifth probe refused');
  assert.equal(await probe.locator('.error-note code').textContent(), 'ACTIVE_CHAT_LIMIT');
  await probe.getByText('Eight conversations are already active', { exact: false }).waitFor();
  await probe.getByRole('button', { name: 'Close' }).last().click();
  assert.deepEqual((await Promise.all(others)).map((other) => other.status), [200, 200, 200, 200]);
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await page.close();
});

// A text of the window in a language: the chat's own, or one it shares with the console.
const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));
const sharedAddition = readJson(path.join(here, '../locales/shared-addition.json'));
function textsOf(code) {
  const own = readJson(path.join(here, `../locales/${code}.json`));
  const shared = readJson(path.join(root, `ai-server/web-console/src/locales/${code}.json`));
  return (key) => (key.startsWith('ui.') ? sharedAddition[code]?.[key] ?? shared[key] : own[key]);
}

// In every language, at a desktop's and a phone's width: the Local AI panel of a key for chatting,
// the Connect dialog before and after a test, and the administrator's catalog while its sources are out of reach.
// No word of any visible text is split across two lines, and a test moves none of the dialog's controls.
// A sign set after a space (French ; : ! ? ») that the layout put at the start of a line, away from
// the word it follows, as the words around it and "(line start)".
async function signsStartingLines(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.parentElement?.checkVisibility()) continue;
      for (const match of node.textContent.matchAll(/[\p{L}\p{N}][\s\u00a0\u202f]+[;:!?»]/gu)) {
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (tops.size > 1) out.push(`${node.textContent.slice(Math.max(0, match.index - 20), match.index + match[0].length + 20)} (line start)`);
      }
    }
    return out;
  });
}

test('every language keeps the words of the Local AI panel and the Connect dialog whole', { skip }, async () => {
  const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
  const { preferences, connection } = await command({ op: 'snapshot' });
  const admin = { op: 'management', connection_id: connection.id, use_admin: true };
  const split = [];
  const moved = [];
  const words = async (page, label) => {
    const broken = [...(await brokenWords(page, 'body')), ...(await signsStartingLines(page))];
    if (broken.length) split.push(`${label}: ${broken.join(', ')}`);
  };
  try {
    for (const code of LANGUAGES) {
      const t = textsOf(code);
      await command({ op: 'save_settings', ticket: null, preferences: { ...preferences, locale: code } });
      const page = await browser.newPage({ viewport: sizes[0] });
      await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
      await page.goto(`${origin}/`);
      await page.locator(`html[lang="${code}"]`).waitFor({ state: 'attached' });
      const openPanel = async () => {
        await page.getByRole('button', { name: new RegExp(`^${t('settings')}`) }).click();
        const settings = dialog(page, t('settings'));
        await settings.getByRole('button', { name: t('localAI') }).click();
        return settings;
      };

      let settings = await openPanel();
      await settings.getByText(t('inferenceOnly')).waitFor(wait);
      for (const size of sizes) {
        await page.setViewportSize(size);
        await words(page, `${code} ${size.width} Local AI`);
        const change = settings.getByRole('button', { name: t('connectionChange') });
        await change.scrollIntoViewIfNeeded();
        await change.click();
        const dialogOf = dialog(page, t('connectionChange'));
        const controls = dialogOf.locator('input, button');
        await dialogOf.getByRole('button', { name: t('testConnection') }).waitFor();
        const boxes = async () => Promise.all((await controls.all()).map((control) => control.boundingBox()));
        const before = await boxes();
        await words(page, `${code} ${size.width} Connect before a test`);
        await dialogOf.getByRole('button', { name: t('testConnection') }).click();
        await dialogOf.getByText(t('connectionSuccess')).waitFor(wait);
        if (JSON.stringify(await boxes()) !== JSON.stringify(before)) moved.push(`${code} ${size.width}`);
        await words(page, `${code} ${size.width} Connect after a test`);
        await dialogOf.getByRole('button', { name: t('cancel') }).click();
        await dialogOf.waitFor({ state: 'detached' });
      }
      await settings.getByRole('button', { name: t('cancel') }).click();
      await settings.waitFor({ state: 'detached' });

      // Signed in, the catalog says that the model hub cannot be reached (a closed port here).
      await command({ ...admin, action: 'login', args: { username: 'admin', password } });
      await page.setViewportSize(sizes[0]);
      settings = await openPanel();
      await settings.getByRole('button', { name: t('ui.mc.addModel') }).click();
      await dialog(page, t('ui.catalog')).getByText(t('hubUnreachable')).waitFor(wait);
      for (const size of sizes) {
        await page.setViewportSize(size);
        await words(page, `${code} ${size.width} the catalog out of reach`);
        if (code === 'fr') await snap(page, `fr-catalog-unreachable-${size.width}`);
      }
      await command({ ...admin, action: 'logout' });
      await page.close();
    }
  } finally {
    await command({ op: 'save_settings', ticket: null, preferences });
  }
  assert.deepEqual(split, []);
  assert.deepEqual(moved, []);
});

// The fake catalog service, for the test build of the server.
async function startCatalog() {
  const folder = mkdtempSync(path.join(tmpdir(), 'chat-catalog-'));
  const fake = await startFakeProgram(process.env.TAVRIN_FAKE_CATALOG, ['--folder', folder], 'CATALOG_READY');
  const stop = async () => {
    await fake.stop();
    rmSync(folder, { recursive: true, force: true });
  };
  return { env: Object.fromEntries(Object.entries(fake.env).filter(([name]) => name.startsWith('TAVRIN_TEST_'))), stop };
}

// A server of its own, the built one or its test build (`testBuild`, which reads the catalog service that `env`
// names). With `model`, the stand-in engine and m1 laid out and a key; else as a person first starts it, on an empty
// data directory and without a key. It reads the public sources that `env` names (their fakes), else a closed port.
async function startOwnServer({ testBuild = false, model = false, env = {} } = {}) {
  const { offlineSources } = await import(path.join(root, 'test-support/openai-client/server.js'));
  const data = mkdtempSync(path.join(tmpdir(), 'chat-own-server-'));
  const fixture = ['--data-dir', data, '--engine', process.env.TAVRIN_STANDIN_ENGINE, '--model', 'm1'];
  const key = model ? execFileSync(process.env.TAVRIN_SERVER_FIXTURE, fixture, { encoding: 'utf8' }).trim() : '';
  const binary = testBuild ? process.env.TAVRIN_TEST_SERVER_BINARY : process.env.TAVRIN_SERVER_BINARY;
  const port = await freePort();
  const child = spawn(binary, ['--data-dir', data, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...offlineSources, ...env },
  });
  await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => line.startsWith('SERVER_READY') && resolve());
    child.once('exit', (code) => reject(new Error(`the server ended: ${code}`)));
  });
  const stop = async () => {
    child.kill('SIGTERM');
    if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
    rmSync(data, { recursive: true, force: true });
  };
  return { origin: `http://127.0.0.1:${port}`, key, data, stop };
}

const catalogSkip = skip || (!(process.env.TAVRIN_FAKE_CATALOG && process.env.TAVRIN_TEST_SERVER_BINARY) && 'the fake catalog is not set');

// An offer's card planned and installed from the catalog: the plan's dialog, and the progress's it opens.
async function install(page, card) {
  await card.getByRole('button', { name: 'Download and install' }).click();
  const plan = dialog(page, 'Download and install');
  const download = plan.getByRole('button', { name: 'Download', exact: true });
  await until(async () => download.isEnabled(), 'the plan allows the installation');
  assert.deepEqual(await accessibilityFindings(page, import.meta.url, 'dialog[open]'), [], 'installation plan: axe-core findings above minor');
  await download.click();
  return { plan, progress: dialog(page, 'Installation progress') };
}

// The chat's connection, saved for the session: to `own`, with its key where it has one.
async function connectTo(own) {
  const tested = await command({ op: 'test_connection', url: own.origin, key: own.key });
  await command({ op: 'save_connection', ticket: tested.ticket, remember: false });
}

// Each language in turn, with its Local AI panel open: `visit` waits for what it looks at and measures it by a label.
// The words broken on the page at a desktop's and a phone's width, by language, width and label.
async function wordsInEveryLanguage(page, visit) {
  const { preferences } = await command({ op: 'snapshot' });
  const split = [];
  try {
    for (const code of LANGUAGES) {
      const t = textsOf(code);
      await command({ op: 'save_settings', ticket: null, preferences: { ...preferences, locale: code } });
      await page.reload();
      await page.locator(`html[lang="${code}"]`).waitFor({ state: 'attached' });
      await page.getByRole('button', { name: new RegExp(`^${t('settings')}`) }).click();
      const panel = dialog(page, t('settings'));
      await panel.getByRole('button', { name: t('localAI') }).click();
      await visit(t, panel, async (label) => {
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 844 });
          const broken = await brokenWords(page, 'body');
          if (broken.length) split.push(`${code} ${width} ${label}: ${broken.join(', ')}`);
        }
        await page.setViewportSize({ width: 1100, height: 820 });
        // axe-core in English and German, on the dialogs open.
        if (code === 'en' || code === 'de')
          for (const finding of await accessibilityFindings(page, import.meta.url, 'dialog[open]')) split.push(`${code} ${label} axe: ${finding}`);
      });
    }
  } finally {
    await command({ op: 'save_settings', ticket: null, preferences });
  }
  return split;
}

// The model hub and the release list on loopback, each model file paced over three seconds, and the built server
// on an empty data directory reading them, as a person first starts it: for the first run and the installation
// that follows it.
let hub;
async function hubServer() {
  if (!hub) {
    const sources = await startPublicSources(['--slow']);
    hub = { sources, own: await startOwnServer({ env: sources.env }).catch(async (failure) => { await sources.stop(); throw failure; }) };
  }
  return hub.own;
}
after(async () => {
  await hub?.own.stop();
  await hub?.sources.stop();
});
const hubSkip = skip || (!process.env.TAVRIN_FAKE_PUBLIC_SOURCES && 'the fake public sources are not set');

// A first run: the built server on an empty data directory, of a build without a catalog service, which installs
// from the public sources. The panel says once that no model is installed and leads to the catalog, whose offers
// come from the hub; in every language, with every word whole at a desktop's and a phone's width.
test('a first run on a fresh server: no models, and the way to one in the catalog', { skip: hubSkip }, async () => {
  const own = await hubServer();
  await connectTo(own);
  const { page } = await openPage();
  const settings = await openSettings(page, 'ai');
  await settings.getByText('No models installed. Choose your first model from the catalog.', { exact: true }).waitFor(wait);
  // The steps for a model of one's own are for a build whose catalog service cannot answer.
  assert.equal(await settings.locator('.own-model').count(), 0);
  assert.equal(await settings.getByText('No catalog service', { exact: false }).count(), 0);
  await settings.getByRole('button', { name: 'Add a model' }).waitFor();
  await snap(page, 'local-ai-first-run');
  await settings.getByRole('button', { name: 'Browse the catalog' }).click();
  const catalog = dialog(page, 'Catalog');
  await catalog.locator('.offer-card', { hasText: 'Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M' }).waitFor(wait);
  await catalog.getByRole('button', { name: 'Close' }).last().click();
  await settings.getByRole('button', { name: 'Cancel' }).click();

  const split = await wordsInEveryLanguage(page, async (t, panel, measure) => {
    await panel.getByText(t('ui.mc.noInstalled')).waitFor(wait);
    await measure('first run');
    await panel.getByRole('button', { name: t('ui.mc.browse') }).click();
    const offers = dialog(page, t('ui.catalog'));
    await offers.getByText(t('ui.mc.hubSource')).waitFor(wait);
    await offers.locator('.offer-card').first().waitFor(wait);
    await measure('catalog');
  });
  await page.close();
  assert.deepEqual(split, []);
});

// A first run on a build that names a catalog service without its credential: the catalog cannot answer, and the
// panel says once where an engine and a model can be laid out instead, in every language and with every word whole,
// with no button that leads to the catalog.
const testBuildSkip = skip || (!process.env.TAVRIN_TEST_SERVER_BINARY && 'the test build is not set');
test('a first run where the catalog service lacks its credential: the way to lay a model out', { skip: testBuildSkip }, async () => {
  const own = await startOwnServer({ testBuild: true, env: { TAVRIN_TEST_KELDO_HOST: 'catalog.invalid', TAVRIN_TEST_KELDO_CREDENTIAL: '' } });
  try {
    await connectTo(own);
    const { page } = await openPage();
    const settings = await openSettings(page, 'ai');
    const sentence = "No models installed, and this build of AI Server has no catalog service: add a model of your own, a GGUF file, with the add-model.sh script, which lays it out in the server’s data directory with a llama-server build as its engine.";
    await settings.getByText(sentence).waitFor(wait);
    assert.equal(await settings.getByText('catalog', { exact: false }).count(), 1);
    // The script's two places, the folder this server runs on, the restart and the README's section.
    for (const code of ['scripts/add-model.sh', 'runuser -u tavrin-ai-server -- /opt/tavrin-ai-server/add-model.sh', `--data-dir ${own.data}`])
      await settings.locator('.own-model code', { hasText: code }).first().waitFor(wait);
    for (const key of ['ownModelRestart', 'ownModelReadme']) await settings.getByText(textsOf('en')(key), { exact: true }).waitFor(wait);
    assert.equal(await settings.getByRole('button', { name: 'Add a model' }).count(), 0);
    await snap(page, 'local-ai-own-model');
    await settings.getByRole('button', { name: 'Cancel' }).click();

    const split = await wordsInEveryLanguage(page, async (t, panel, measure) => {
      await panel.getByText(t('noInstalledNoCatalog')).waitFor(wait);
      assert.equal(await panel.getByRole('button', { name: t('ui.mc.addModel') }).count(), 0);
      await measure('own model');
    });
    await page.close();
    assert.deepEqual(split, []);
  } finally {
    await own.stop();
  }
});

test('an offer of the catalog is planned, installed, tracked to completion and listed', { skip: catalogSkip }, async () => {
  const catalog = await startCatalog();
  const own = await startOwnServer({ testBuild: true, model: true, env: catalog.env });
  try {
    await setAdministratorPassword(own.origin, own.key);
    const tested = await command({ op: 'test_connection', url: own.origin, key: own.key });
    await command({ op: 'save_connection', ticket: tested.ticket, remember: false });
    const current = (await command({ op: 'snapshot' })).connection;
    await command({ op: 'management', connection_id: current.id, action: 'login', args: { username: 'admin', password } });

    const { page } = await openPage();
    const settings = await openSettings(page, 'ai');
    const add = settings.getByRole('button', { name: 'Add a model' });
    await until(async () => add.isEnabled(), 'the installed list loaded');
    await add.click();
    const offers = dialog(page, 'Catalog');
    const medium = offers.locator('.offer-card', { hasText: 'Medium' });
    await medium.waitFor(wait);
    const { plan, progress } = await install(page, medium);
    await progress.getByText('Completed', { exact: true }).waitFor({ timeout: 180_000 });
    await progress.getByRole('button', { name: 'Close' }).last().click();
    await plan.waitFor({ state: 'detached', ...wait });
    await offers.getByRole('button', { name: 'Close' }).last().click();
    await settings.getByRole('button', { name: 'Configure · Medium' }).waitFor(wait);
    const journal = await command({ op: 'management', connection_id: current.id, action: 'journal' });
    assert.deepEqual(journal.map((entry) => [entry.kind, entry.status]), [['install', 'completed']]);
    await settings.getByRole('button', { name: 'Cancel' }).click();
    await page.close();
  } finally {
    await own.stop();
    await catalog.stop();
  }
});

// The way on from the first run: an offer of the hub, with what its listing tells, planned and installed from the
// chat's catalog, its bytes, pace and time left shown and a cancel at hand while it downloads, tracked to completion;
// the model is then listed, and answers a chat.
test('a model of the hub installed from the catalog answers a chat', { skip: hubSkip }, async () => {
  const own = await hubServer();
  await connectTo(own);
  const { page } = await openPage();
  const settings = await openSettings(page, 'ai');
  await settings.getByRole('button', { name: 'Browse the catalog' }).click();
  const offers = dialog(page, 'Catalog');
  const qwen = offers.locator('.offer-card', { hasText: 'Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M' });
  await qwen.getByText('91,234 downloads on the hub', { exact: true }).waitFor(wait);
  await qwen.locator('.badge', { hasText: 'Q4_K_M' }).waitFor();
  await offers.locator('.offer-card', { hasText: 'Llama-3.3-70B-Instruct-GGUF' }).waitFor();
  await snap(page, 'hub-catalog');
  const axeOf = async (label) => assert.deepEqual(await accessibilityFindings(page, import.meta.url, 'dialog[open]'), [], `${label}: axe-core findings above minor`);
  await axeOf('catalog');
  const { plan, progress } = await install(page, qwen);
  // Each model file of the hub comes in four parts a second apart: the pace shows while they come.
  await progress.getByRole('button', { name: 'Cancel' }).waitFor(wait);
  await progress.locator('.transfer', { hasText: /^[\d.]+ [GM]iB \/ [\d.]+ [GM]iB · [\d.]+ MiB\/s · .+ left$/ }).waitFor(wait);
  await snap(page, 'hub-download');
  await axeOf('installation progress');
  await progress.getByText('Completed', { exact: true }).waitFor({ timeout: 180_000 });
  await progress.getByRole('button', { name: 'Close' }).last().click();
  await plan.waitFor({ state: 'detached', ...wait });
  await offers.getByRole('button', { name: 'Close' }).last().click();
  const connectionId = (await command({ op: 'snapshot' })).connection.id;
  const listed = (await command({ op: 'management', connection_id: connectionId, action: 'installed' })).data.find((entry) => entry.kind === 'model');
  await settings.getByRole('button', { name: `Configure · ${listed.name ?? listed.id}` }).waitFor(wait);
  const journal = await command({ op: 'management', connection_id: connectionId, action: 'journal' });
  assert.deepEqual(journal.filter((entry) => entry.origin === own.origin).map((entry) => [entry.kind, entry.target, entry.status]),
    [['install', 'Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M', 'completed']]);
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await settings.waitFor({ state: 'detached' });

  // A new chat takes the one model there is, and the engine of the release answers it.
  await page.keyboard.press('Control+N');
  await page.getByRole('button', { name: `Model: ${listed.id}` }).waitFor(wait);
  const box = page.getByPlaceholder('Ask anything');
  await box.fill('Hello');
  await box.press('Enter');
  await page.locator('article.message.assistant').last().getByText('Hello from the stand-in engine.').waitFor({ timeout: 120_000 });
  await snap(page, 'hub-model-answers');
  await page.close();
});

// The hub's model files stop halfway (--held), so that an installation stays under way while its dialogs are
// read: in German the plan and its progress; in English and German the progress opened again from the panel's
// list, once cancelled, and the question before the entry leaves the list.
test('axe-core finds nothing above minor on an installation\'s dialogs in English and German', { skip: hubSkip }, async () => {
  const sources = await startPublicSources(['--held']);
  const own = await startOwnServer({ env: sources.env }).catch(async (failure) => { await sources.stop(); throw failure; });
  const { preferences } = await command({ op: 'snapshot' });
  const found = [];
  try {
    await connectTo(own);
    let { page, t, panel } = await panelIn('de');
    await panel.getByRole('button', { name: t('ui.mc.browse') }).click();
    const card = dialog(page, t('ui.catalog')).locator('.offer-card', { hasText: 'Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M' });
    await card.getByRole('button', { name: t('ui.mc.downloadTitle') }).click();
    const download = dialog(page, t('ui.mc.downloadTitle')).getByRole('button', { name: t('ui.download'), exact: true });
    await until(async () => download.isEnabled(), 'the plan allows the installation');
    found.push(...await dialogFindings(page, 'de plan'));
    await download.click();
    const progress = dialog(page, t('ui.mc.downloadProgress'));
    await progress.locator('.transfer').waitFor(wait);
    found.push(...await dialogFindings(page, 'de progress'));
    await page.close();

    for (const code of ['en', 'de']) {
      ({ page, t, panel } = await panelIn(code));
      await panel.locator('.journal-entry').click();
      const tracker = dialog(page, t('ui.mc.downloadProgress'));
      if (code === 'en') {
        await tracker.locator('.transfer').waitFor(wait);
        found.push(...await dialogFindings(page, 'en progress'));
        await tracker.getByRole('button', { name: t('cancel'), exact: true }).click();
      }
      const forget = tracker.getByRole('button', { name: t('dismissTracking') });
      await forget.waitFor(wait);
      found.push(...await dialogFindings(page, `${code} cancelled`));
      await forget.click();
      const question = dialog(page, t('dismissTracking'));
      await question.waitFor();
      found.push(...await dialogFindings(page, `${code} leaving the list`));
      if (code === 'en') {
        await page.keyboard.press('Escape');
        await question.waitFor({ state: 'detached' });
      } else {
        await question.getByRole('button', { name: t('dismissTracking') }).click();
        await panel.locator('.journal-entry').waitFor({ state: 'detached', ...wait });
      }
      await page.close();
    }
  } finally {
    await command({ op: 'save_settings', ticket: null, preferences });
    await own.stop();
    await sources.stop();
  }
  assert.deepEqual(found, []);
});
