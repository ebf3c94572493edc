// A model of one's own, laid out by scripts/add-model.sh with the default
// capability (text), in the built front end in Debian's chromium through the
// test host, against the real server and the stand-in engine: it takes a text
// file as a catalog model with text does; and a conversation opened before any
// model existed takes the first one that appears, with Enter saying meanwhile
// why nothing is sent.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
const screenshots = process.env.TAVRIN_SCREENSHOT_DIR;
const english = JSON.parse(readFileSync(path.join(here, '../locales/en.json'), 'utf8'));

let server;
let host;
let browser;
let origin;
let dataDir;
let folder;

async function command(request) {
  const response = await fetch(`${origin}/chat_command`, { method: 'POST', body: JSON.stringify(request) });
  const body = await response.json();
  assert.equal(response.status, 200, JSON.stringify(body));
  return body;
}

before(async () => {
  if (skip) return;
  const { startServer } = await import(path.join(root, 'test-support/openai-client/server.js'));
  server = await startServer({ models: [], ownModels: [{ id: 'own' }] });
  dataDir = mkdtempSync(path.join(tmpdir(), 'chat-own-model-'));
  folder = mkdtempSync(path.join(tmpdir(), 'chat-own-files-'));
  const child = spawn(process.env.TAVRIN_CHAT_TEST_HOST, ['--data-dir', dataDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^CHAT_HOST_READY port=(\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    child.once('exit', (code) => reject(new Error(`the host ended: ${code}`)));
  });
  host = { child };
  origin = `http://127.0.0.1:${port}`;
  const tested = await command({ op: 'test_connection', url: server.baseURL.replace(/\/v1$/, ''), key: server.key });
  await command({ op: 'save_connection', ticket: tested.ticket, remember: false });
  browser = await chromium.launch({ executablePath: browserPath, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
});

after(async () => {
  await browser?.close();
  host?.child.kill();
  await server?.stop();
  for (const made of [dataDir, folder]) if (made) rmSync(made, { recursive: true, force: true });
});

// The engine's chat requests, as the stand-in engine recorded them.
function engineRequests() {
  const file = path.join(server.engineDir, 'runtime', 'standin-record.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((line) => line !== '').map((line) => JSON.parse(line))
    .filter((record) => record.record === 'request' && record.path === '/v1/chat/completions');
}

async function newPage(steer) {
  const page = await browser.newPage({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  if (steer) {
    await page.route(`${origin}/chat_command`, async (route) => {
      try {
        const request = JSON.parse(route.request().postData() ?? 'null');
        const response = await route.fetch();
        await route.fulfill({ response, body: JSON.stringify(steer(request, await response.json())) });
      } catch (error) {
        // A poll of the page in flight when the test closes it ends with the page.
        if (!page.isClosed() && !/has been closed/.test(String(error))) throw error;
      }
    });
  }
  await page.goto(`${origin}/`);
  await page.getByPlaceholder('Ask anything').waitFor();
  return page;
}

test('a model added with text takes a text file, and the engine reads it', { skip }, async () => {
  const discovery = await command({ op: 'discover' });
  const own = discovery.models.find((model) => model.id === 'own');
  assert.equal(own.attachments.text, 'supported');

  const page = await newPage();
  try {
    // The chat shows the id.
    await page.getByRole('button', { name: 'Model: own' }).waitFor();
    const notes = path.join(folder, 'notes.txt');
    writeFileSync(notes, 'The meeting moved to Thursday.\n');
    await fetch(`${origin}/host/dialog`, { method: 'POST', body: JSON.stringify([notes]) });
    await page.waitForFunction(() => !document.querySelector('button[aria-label="Add files"]')?.disabled);
    await page.getByRole('button', { name: 'Add files' }).click();
    const text = page.getByRole('menu').getByRole('menuitem', { name: /^Text/ });
    assert.equal(await text.isDisabled(), false);
    await text.click();
    await page.locator('.composer .chip', { hasText: 'notes.txt' }).waitFor();
    const box = page.getByPlaceholder('Ask anything');
    await box.fill('When is the meeting?');
    if (screenshots) await page.screenshot({ path: path.join(screenshots, 'own-model-chat-attach.png') });
    const before = engineRequests().length;
    await box.press('Enter');
    await page.locator('article.message.assistant').getByText('Hello from the stand-in engine.').waitFor({ timeout: 60_000 });
    const sent = JSON.stringify(engineRequests().slice(before));
    assert.match(sent, /The meeting moved to Thursday\./);
    assert.match(sent, /notes\.txt/);
  } finally {
    await page.close();
  }
});

test('a conversation opened before any model takes the first that appears; Enter meanwhile says why', { skip }, async () => {
  let hidden = true;
  let details = 0;
  const page = await newPage((request, body) => {
    if (request?.op === 'detail') details += 1;
    return hidden && request?.op === 'discover' ? { ...body, models: [] } : body;
  });
  try {
    // The start-up's conversation open, a new one while no model is listed has none. Its detail
    // asked for, the composer stays closed until the answer has filled it in.
    await page.locator('.chat-entry.current').waitFor();
    await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Prompt"]')?.disabled);
    const asked = details;
    await page.keyboard.press('Control+N');
    for (let i = 0; i < 100 && details === asked; ++i) await page.waitForTimeout(50);
    const picker = page.getByRole('button', { name: `Model: ${english.chooseModel}` });
    await picker.waitFor();
    const box = page.getByPlaceholder('Ask anything');
    await box.fill('Anyone there?');
    await box.press('Enter');
    // No model to choose: the words point to Local AI, where the server's models are, not to an
    // empty picker.
    const notice = page.locator('.notice', { hasText: english.noModelToSend });
    await notice.waitFor();
    assert.equal(await page.locator('.notice', { hasText: english.chooseModelToSend }).count(), 0);
    assert.equal(await notice.getByRole('button', { name: english.localAI }).count(), 1);
    assert.equal(await box.inputValue(), 'Anyone there?');

    // The model appears at the next discovery: the conversation takes it, and the words go.
    hidden = false;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByRole('button', { name: 'Model: own' }).waitFor();
    await notice.waitFor({ state: 'detached' });
    const snapshot = await command({ op: 'snapshot' });
    const open = snapshot.chats.find((entry) => entry.id === snapshot.selected_chat);
    assert.equal(open?.model, 'own');
  } finally {
    await page.close();
  }
});
