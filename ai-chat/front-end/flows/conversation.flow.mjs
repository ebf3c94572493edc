// The built front end in Debian's chromium, through the test host on the real
// chat backend, against the real server and the stand-in engine.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const browserPath = process.env.TAVRIN_CHROMIUM ?? '/usr/bin/chromium';
const skip = !existsSync(browserPath) && `${browserPath} is not installed`;

const piece = (content, finish = null) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'm1', choices: [{ index: 0, delta: { content }, finish_reason: finish }] })}\n\n`;
const answer = ['Read **this**: ', '[the site](https://example.com/x) ', '![a cat](https://example.com/cat.png) ', '<img src="https://example.com/raw.png">done'];

let server;
let host;
let browser;
let origin;
let dataDir;

async function startHost() {
  const child = spawn(process.env.TAVRIN_CHAT_TEST_HOST, ['--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^CHAT_HOST_READY port=(\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    child.once('exit', (code) => reject(new Error(`the host ended: ${code}`)));
  });
  return { child, port };
}

async function command(request) {
  const response = await fetch(`${origin}/chat_command`, { method: 'POST', body: JSON.stringify(request) });
  const body = await response.json();
  assert.equal(response.status, 200, JSON.stringify(body));
  return body;
}

before(async () => {
  if (skip) return;
  const { startServer } = await import(path.join(root, 'test-support/openai-client/server.js'));
  server = await startServer({
    models: ['m1'],
    scenario: { answer: answer.join(''), stream_pieces: [...answer.map((text, i) => piece(text, i === answer.length - 1 ? 'stop' : null)), 'data: [DONE]\n\n'] },
  });
  dataDir = mkdtempSync(path.join(tmpdir(), 'chat-flow-'));
  host = await startHost();
  origin = `http://127.0.0.1:${host.port}`;
  const tested = await command({ op: 'test_connection', url: server.baseURL.replace(/\/v1$/, ''), key: server.key });
  await command({ op: 'save_connection', ticket: tested.ticket, remember: false });
  browser = await chromium.launch({ executablePath: browserPath, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
});

after(async () => {
  await browser?.close();
  host?.child.kill();
  await server?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('a first start makes a chat, streams the answer in, and renders it safely', { skip }, async () => {
  const page = await browser.newPage({ locale: 'en-US' });
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  const refused = [];
  page.on('console', (message) => message.type() === 'error' && refused.push(message.text()));
  await page.goto(`${origin}/`);
  assert.equal(await page.title(), 'Tavrin AI Chat');

  // One chat, made with the only usable model.
  const box = page.getByPlaceholder('Ask anything');
  await box.waitFor();
  await page.getByRole('button', { name: 'Model: m1' }).waitFor();
  assert.equal(await page.locator('.chat-entry').count(), 1);

  await box.fill('Hello');
  await box.press('Enter');
  await page.getByText('Read').waitFor({ timeout: 60_000 });
  await page.getByText('done').waitFor({ timeout: 60_000 });
  assert.equal(await page.locator('.markdown strong').textContent(), 'this');
  await page.getByText('Remote image not loaded · a cat').waitFor();
  assert.equal(await page.locator('.markdown img').count(), 0);

  // The link opens only after the confirmation, through the backend.
  await page.getByRole('button', { name: 'the site' }).click();
  const before = await (await fetch(`${origin}/host/state`)).json();
  assert.deepEqual(before.links, []);
  await page.getByRole('button', { name: 'Open link' }).click();
  await page.waitForFunction(async (url) => (await (await fetch(url)).json()).links.length === 1, `${origin}/host/state`);
  assert.deepEqual((await (await fetch(`${origin}/host/state`)).json()).links, ['https://example.com/x']);

  // Nothing left the page's own origin, and it kept nothing in the browser.
  assert.deepEqual(requested.filter((url) => !url.startsWith(origin)), []);
  assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length + document.cookie.length), 0);
  assert.deepEqual(refused, []);
  await page.close();
});

test('a script changed by one byte is refused by the policy', { skip }, async () => {
  const page = await browser.newPage();
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  await page.route(/\/assets\/index-.*\.js$/, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/^/, ' ');
    await route.fulfill({ response, body });
  });
  const violations = [];
  page.on('console', (message) => violations.push(message.text()));
  await page.goto(`${origin}/`);
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#root').innerHTML(), '');
  assert.ok(violations.some((text) => /Content Security Policy|integrity|script/i.test(text)), violations.join('\n'));
  await page.close();
});
