// The built front end in Debian's chromium, through the test host on the real
// chat backend, against the real server and the stand-in engine.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { brokenWords } from '../../../test-support/broken-words.mjs';
import { lowContrastControls } from '../../../test-support/low-contrast.mjs';
import { accessibilityFindings } from '../../../test-support/axe-check.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const browserPath = process.env.TAVRIN_CHROMIUM ?? '/usr/bin/chromium';
const skip = !existsSync(browserPath) && `${browserPath} is not installed`;
const screenshots = process.env.TAVRIN_SCREENSHOT_DIR;
// The window's languages, each with its own texts.
const languages = readdirSync(path.join(here, '../locales')).filter((name) => /^[a-z]{2}\.json$/.test(name)).map((name) => name.slice(0, 2));
const texts = (code) => JSON.parse(readFileSync(path.join(here, `../locales/${code}.json`), 'utf8'));
// A desktop's window and a phone's width.
const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

const piece = (content, finish = null) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'm1', choices: [{ index: 0, delta: { content }, finish_reason: finish }] })}\n\n`;
const answer = ['Read **this**: ', '[the site](https://example.com/x) ', '![a cat](https://example.com/cat.png) ', '<img src="https://example.com/raw.png">done'];

// Slow enough for a person to reach Stop while an answer streams.
const scenario = {
  answer: answer.join(''), piece_interval_ms: 400,
  stream_pieces: [...answer.map((text, i) => piece(text, i === answer.length - 1 ? 'stop' : null)), 'data: [DONE]\n\n'],
};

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
  // m1 lists text and vision but has no signed capability data: the server cannot count its images exactly.
  server = await startServer({ models: ['m1'], capabilities: ['text', 'vision'], scenario });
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

async function openPage() {
  const page = await browser.newPage({ locale: 'en-US' });
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  await page.goto(`${origin}/`);
  await page.getByPlaceholder('Ask anything').waitFor();
  return page;
}

// Two chats titled Alpha (the one that has answers) and Beta (empty, with a draft).
async function alphaAndBeta() {
  let chats = (await command({ op: 'snapshot' })).chats;
  while (chats.length < 2) chats = [await command({ op: 'new_chat', model: 'm1' }), ...chats];
  const alpha = chats.find((chat) => chat.title !== 'Beta' && chat.title !== '') ?? chats[0];
  const beta = chats.find((chat) => chat.id !== alpha.id);
  await command({ op: 'edit_chat', chat_id: alpha.id, action: 'rename', value: 'Alpha' });
  await command({ op: 'edit_chat', chat_id: beta.id, action: 'rename', value: 'Beta' });
  await command({ op: 'edit_chat', chat_id: alpha.id, action: 'draft', value: '' });
  await command({ op: 'edit_chat', chat_id: beta.id, action: 'draft', value: 'beta draft' });
  return { alpha, beta };
}

// Holds back the bridge's replies to the requests `hold` picks until `release` is called; may rewrite them.
async function steerReplies(page, hold, rewrite = (_request, body) => body) {
  const held = [];
  await page.route(`${origin}/chat_command`, async (route) => {
    try {
      const request = JSON.parse(route.request().postData() ?? 'null');
      const response = await route.fetch();
      const body = rewrite(request, await response.json());
      if (hold(request)) await new Promise((resolve) => held.push(resolve));
      await route.fulfill({ response, body: JSON.stringify(body) });
    } catch (error) {
      // A poll of the page in flight when the test closes it ends with the page.
      if (!page.isClosed() && !/has been closed/.test(String(error))) throw error;
    }
  });
  return { release: () => held.splice(0).forEach((resolve) => resolve()), held: () => held.length };
}

// A page of the bridge on which the chat `chatId` opens with `messages` as its whole history.
async function pageWithHistory(chatId, messages, options = { locale: 'en-US' }) {
  const page = await browser.newPage(options);
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  await steerReplies(page, () => false, (request, body) =>
    request?.op === 'detail' && request.chat_id === chatId ? { ...body, messages, has_older: false } : body);
  return page;
}

test('the last selection wins over a slower earlier one', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  const page = await openPage();
  let holding = true;
  const steer = await steerReplies(page, (request) => holding && request?.op === 'detail' && request.chat_id === alpha.id);
  await page.locator('.chat-select', { hasText: 'Alpha' }).click();
  await page.locator('.chat-select', { hasText: 'Beta' }).click();
  await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();
  assert.equal(await page.getByPlaceholder('Ask anything').inputValue(), 'beta draft');
  // Alpha's reply comes last and is dropped.
  while (steer.held() === 0) await page.waitForTimeout(50);
  holding = false;
  steer.release();
  await page.waitForTimeout(1000);
  assert.equal(await page.locator('.chat-entry.current .chat-title').textContent(), 'Beta');
  assert.equal(await page.getByPlaceholder('Ask anything').inputValue(), 'beta draft');
  await page.close();
});

test('a detail reply older than the last chat event shows the event\'s version', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  const page = await openPage();
  await page.locator('.chat-select', { hasText: 'Alpha' }).click();
  await page.locator('.chat-entry.current', { hasText: 'Alpha' }).waitFor();
  // Typing waits for the composer to open: the click's selection has then filled the chat in.
  const box = page.getByPlaceholder('Ask anything');
  await box.fill('Once more');
  const answers = page.locator('article.message.assistant');
  const before = await answers.count();
  await box.press('Enter');
  await answers.nth(before).getByText('done').waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: 'Send' }).waitFor();

  // Every later detail reply carries the newest answer as it was early in its stream.
  let stale = null;
  await steerReplies(page, () => false, (request, body) => {
    if (request?.op !== 'detail' || request.chat_id !== alpha.id) return body;
    const last = body.messages.at(-1);
    stale = last.id;
    Object.assign(last, { text: 'Read', status: 'responding', error: null });
    return body;
  });
  await page.locator('.chat-select', { hasText: 'Beta' }).click();
  await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();
  await page.locator('.chat-select', { hasText: 'Alpha' }).click();
  await page.locator('.chat-entry.current', { hasText: 'Alpha' }).waitFor();
  await answers.nth(before).getByText('done').waitFor();
  assert.ok(stale, 'the detail reply was not rewritten');
  assert.equal(await answers.count(), before + 1);
  // Not busy: the composer offers Send, not Stop.
  assert.equal(await page.getByRole('button', { name: 'Stop' }).count(), 0);
  await page.close();
});

// The draft's list is given in the reply, as the backend would give it for files of these sizes.
test('attachment chips read their sizes in English', { skip }, async () => {
  const { beta } = await alphaAndBeta();
  const page = await openPage();
  const files = [['small.txt', 1023], ['middle.txt', 1536], ['large.txt', 2_000_000]];
  await steerReplies(page, () => false, (request, body) =>
    request?.op === 'detail' && request.chat_id === beta.id
      ? { ...body, attachments: files.map(([name, bytes], i) => ({ id: `f${i}`, name, bytes, kind: 'text' })) }
      : body);
  await page.locator('.chat-select', { hasText: 'Beta' }).click();
  await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();
  await page.locator('.chip').nth(2).waitFor();
  const chips = await page.locator('.chip').evaluateAll((nodes) =>
    nodes.map((node) => [node.querySelector('.chip-name')?.textContent, node.querySelector('.chip-size')?.textContent]));
  assert.deepEqual(chips, [['small.txt', '1,023 B'], ['middle.txt', '2 KiB'], ['large.txt', '1,953 KiB']]);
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

// WCAG contrast of two computed colours "rgb(r, g, b)".
function contrast(first, second) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((value) => {
      const c = value / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

test('a hovered primary button keeps its text readable in both themes', { skip }, async () => {
  const page = await openPage();
  await page.getByRole('button', { name: /^Settings/ }).click();
  const save = page.getByRole('button', { name: 'Save' });
  await save.waitFor();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((value) => { document.documentElement.dataset.theme = value; }, theme);
    await page.mouse.move(0, 0);
    await save.hover();
    await page.waitForFunction(() => document.querySelector('button.primary:hover') !== null);
    const [colour, background] = await save.evaluate((node) => {
      const style = getComputedStyle(node);
      return [style.color, style.backgroundColor];
    });
    assert.ok(contrast(colour, background) >= 4.5, `${theme}: ${colour} on ${background}`);
  }
  await page.close();
});

test('a chat reopened at start-up shows its last message once its answers have rendered', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: alpha.id });
  const messages = Array.from({ length: 24 }, (_, i) => ({
    id: `long-${i}`, ordinal: i + 1, chat_id: alpha.id, role: i % 2 ? 'assistant' : 'user', model: 'm1', status: 'completed',
    error: null, attachments: [],
    text: i % 2 ? `Answer ${i}\n\n\`\`\`js\nconst x = ${i};\n\n\nconsole.log(x);\n\`\`\`\n\n| a | b |\n|---|---|\n| ${i} | 2 |` : `Question ${i}`,
  }));
  const page = await pageWithHistory(alpha.id, messages);
  await page.goto(`${origin}/`);
  await page.locator('.code-block').nth(messages.length / 2 - 1).waitFor();
  // Held at the end while the rendered answers grew the conversation.
  await page.waitForFunction(() => {
    const area = document.querySelector('.messages');
    return area !== null && area.scrollHeight > 2 * area.clientHeight && area.scrollHeight - area.scrollTop - area.clientHeight < 4;
  }, null, { timeout: 10_000 });
  await page.close();
});

test('the attach menu of a vision model without published evidence offers images, which its engine counts', { skip }, async () => {
  const page = await openPage();
  await page.getByRole('button', { name: 'Model: m1' }).waitFor();
  const discovery = await command({ op: 'discover' });
  const m1 = discovery.models.find((model) => model.id === 'm1');
  assert.equal(m1.attachments.images, 'supported');
  assert.equal(m1.attachments.requires_image_count_qualification, false);
  assert.equal(m1.qualification, null);
  const add = page.getByRole('button', { name: 'Add files' });
  await page.waitForFunction(() => !document.querySelector('button[aria-label="Add files"]')?.disabled);
  await add.click();
  const menu = page.getByRole('menu');
  const image = menu.getByRole('menuitem', { name: /^Image/ });
  await image.waitFor();
  assert.equal(await image.isDisabled(), false);
  assert.equal(await menu.getByText('PNG, JPEG').count(), 1);
  // Its text files it takes too.
  assert.equal(await menu.getByRole('menuitem', { name: /^Markdown/ }).isDisabled(), false);
  if (screenshots) await page.screenshot({ path: path.join(screenshots, 'chat-attach-menu-vision-model.png') });
  await page.close();
});

test('a footnote mark scrolls its answer to the footnote, and back, without asking to open a link', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  const filler = Array.from({ length: 40 }, (_, i) => `Line ${i} of a long answer.`).join('\n\n');
  const messages = [1, 2].map((n) => ({
    id: `fn-${n}`, ordinal: n, chat_id: alpha.id, role: 'assistant', model: 'm1', status: 'completed', error: null, attachments: [],
    text: `Answer ${n} cites a source[^1].\n\n${filler}\n\n[^1]: The source of answer ${n}.`,
  }));
  const page = await pageWithHistory(alpha.id, messages);
  await command({ op: 'select_chat', chat_id: alpha.id });
  await page.goto(`${origin}/`);
  const first = page.locator('.markdown').first();
  await first.locator('li#user-content-fn-1').waitFor();
  const area = page.locator('.messages');
  await area.evaluate((node) => { node.scrollTop = 0; });
  // Whether the first element `selector` finds in the answer `nth` lies wholly inside the messages' view.
  const inView = (nth, selector) => page.evaluate(([n, wanted]) => {
    const node = document.querySelectorAll('.markdown')[n].querySelector(wanted);
    const box = node.getBoundingClientRect();
    const view = document.querySelector('.messages').getBoundingClientRect();
    return box.top >= view.top && box.bottom <= view.bottom;
  }, [nth, selector]);
  const until = async (check) => {
    for (let i = 0; i < 100 && !(await check()); ++i) await page.waitForTimeout(100);
    assert.equal(await check(), true);
  };
  const links = async () => (await (await fetch(`${origin}/host/state`)).json()).links;
  const linksBefore = await links();
  assert.equal(await inView(0, 'li#user-content-fn-1'), false);
  await first.locator('#user-content-fnref-1').click();
  await until(() => inView(0, 'li#user-content-fn-1'));
  // Its own footnote, not the second answer's of the same name.
  assert.equal(await inView(1, 'li#user-content-fn-1'), false);
  await first.getByRole('button', { name: 'Back to reference 1' }).click();
  await until(() => inView(0, '#user-content-fnref-1'));
  assert.equal(await page.getByText('Open this link in your browser?').count(), 0);
  assert.deepEqual(await links(), linksBefore);
  await page.close();
});

// The main screen in every language at both widths and in both themes: the sidebar with its key
// names, an answer with footnotes and a code block, the composer with its greyed Send, and the files
// menu of the vision model. No word of any visible text is split or cut,
// no label broken, and every control, code and tooltip reads at 4.5:1 or more.
test('every language keeps the words of the main screen whole and its texts readable', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  const messages = [{
    id: 'fn-words', ordinal: 1, chat_id: alpha.id, role: 'assistant', model: 'm1', status: 'completed', error: null, attachments: [],
    text: 'The answer cites a source[^1] and another[^2].\n\n```js\nconst x = 1;\n```\n\n[^1]: The first source.\n[^2]: The second source.',
  }];
  await command({ op: 'select_chat', chat_id: alpha.id });
  const { preferences } = await command({ op: 'snapshot' });
  const found = [];
  try {
    for (const code of languages) {
      await command({ op: 'save_settings', ticket: null, preferences: { ...preferences, locale: code } });
      const page = await pageWithHistory(alpha.id, messages, { viewport: sizes[0] });
      await page.goto(`${origin}/`);
      await page.locator(`html[lang="${code}"]`).waitFor({ state: 'attached' });
      await page.locator('.markdown li#user-content-fn-2').waitFor();
      await page.locator('.code-block').waitFor();
      const attach = page.locator('.composer .controls .icon-button');
      await page.waitForFunction(() => !document.querySelector('.composer .controls .icon-button')?.disabled);
      // axe-core in English and German: the main screen, its model menu, and the files menu left open below.
      const axe = async (label) => {
        if (code !== 'en' && code !== 'de') return;
        for (const finding of await accessibilityFindings(page, import.meta.url)) found.push(`${code} ${label} axe: ${finding}`);
      };
      await axe('main screen');
      await page.locator('.composer .model-button').click();
      await page.getByRole('menu').getByRole('menuitemradio').first().waitFor();
      await axe('model menu');
      await page.keyboard.press('Escape');
      await attach.click();
      await page.getByRole('menu').getByText(texts(code).attachmentImage).waitFor();
      await axe('files menu');
      assert.equal(await page.locator('.composer button.send').isDisabled(), true);
      const measure = async (label) => {
        const broken = await brokenWords(page, 'body');
        const faint = await lowContrastControls(page);
        if (broken.length) found.push(`${label}: ${broken.join(', ')}`);
        if (faint.length) found.push(`${label} contrast: ${faint.join(', ')}`);
        if (screenshots && (broken.length || faint.length)) await page.screenshot({ path: path.join(screenshots, `chat-words-${label.replaceAll(' ', '-')}.png`) });
      };
      for (const size of sizes) {
        await page.setViewportSize(size);
        for (const theme of ['light', 'dark']) {
          await page.evaluate((value) => { document.documentElement.dataset.theme = value; }, theme);
          await measure(`${code} ${size.width} ${theme}`);
          // A phone's width lays the sidebar over the conversation, shut: it is read open too, and shut by its own toggle.
          if (await page.locator('.app.collapsed').count()) {
            await page.locator('.top-bar .expand').click();
            await measure(`${code} ${size.width} ${theme} sidebar`);
            await page.locator('.sidebar .brand .icon-button').click();
          }
        }
      }
      await page.close();
    }
  } finally {
    await command({ op: 'save_settings', ticket: null, preferences });
  }
  assert.deepEqual(found, []);
});

// Waits until `check` holds in the page, asked again every 100 ms: the page's policy refuses the
// scripts a polled wait would run.
async function holds(page, check, what) {
  for (let i = 0; i < 100; ++i) {
    if (await page.evaluate(check)) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`never: ${what}`);
}

// An open dialog by its own title: dialogs opened from a dialog sit inside it.
const dialogTitled = (page, title) =>
  page.locator('dialog[open]').filter({ has: page.locator(':scope > .modal-box > .modal-head > h2').getByText(title, { exact: true }) });
const hasKeys = (locator) => locator.evaluate((node) => node === document.activeElement);
const keyHolder = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return node ? `${node.tagName} "${node.getAttribute('aria-label') ?? ''}" "${(node.textContent ?? '').trim().slice(0, 40)}"` : 'none';
});

// One dialog by keyboard: `open` opens it, and the keys are on `first` once it shows it (a body the
// server fills in may bring it a moment later), `seen` checks what it shows; Tab and Shift+Tab go
// round its controls and never leave it; Escape closes it alone, and the keys go back to `back`.
async function walkDialog(page, title, { open, first, back, seen }) {
  await open();
  const dialog = dialogTitled(page, title);
  await dialog.waitFor();
  const start = first(dialog);
  await start.waitFor();
  for (let i = 0; i < 50 && !(await hasKeys(start)); ++i) await page.waitForTimeout(100);
  assert.ok(await hasKeys(start), `${title}: the keys start on ${await keyHolder(page)}`);
  assert.deepEqual(await accessibilityFindings(page, import.meta.url, 'dialog[open]'), [], `${title}: axe-core findings above minor`);
  if (seen) await seen(dialog);
  const inside = () => dialog.evaluate((node) => document.activeElement?.closest('dialog') === node);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 1; i <= 12; ++i) {
      await page.keyboard.press(key);
      assert.ok(await inside(), `${title}: ${key} ${i} gave the keys to ${await keyHolder(page)}`);
    }
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await hasKeys(back), `${title}: after Escape the keys are on ${await keyHolder(page)}`);
}

test('every dialog takes the keys, keeps Tab inside, closes on Escape and gives the keys back', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: alpha.id });
  const messages = [{
    id: 'walk-1', ordinal: 1, chat_id: alpha.id, role: 'assistant', model: 'm1', status: 'completed', error: null, attachments: [],
    text: 'See [the site](https://example.com/walk).',
  }];
  const page = await browser.newPage({ locale: 'en-US' });
  await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
  const sent = [];
  page.on('request', (request) => request.url().endsWith('/chat_command') && sent.push(JSON.parse(request.postData())));
  // The server's machine, whatever this one has, as one where no GPU was found.
  await steerReplies(page, () => false, (request, body) => {
    if (request?.op === 'detail' && request.chat_id === alpha.id) return { ...body, messages, has_older: false };
    if (request?.op === 'management' && request.action === 'hardware') return { ...body, discovery: { ...body.discovery, gpu: 'complete' }, accelerators: [] };
    return body;
  });
  await page.goto(`${origin}/`);
  const box = page.getByPlaceholder('Ask anything');
  await page.locator('.markdown').getByRole('button', { name: 'the site' }).waitFor();
  const options = page.getByRole('button', { name: 'Chat actions: Alpha' });
  // The entry's menu by its keys: Enter on its button, then Tab to the item.
  const fromMenu = (item) => async () => {
    await options.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Rename' }).waitFor();
    for (let i = 0; i < item; ++i) await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
  };

  await walkDialog(page, 'Rename', { open: fromMenu(1), first: (d) => d.getByLabel('Name'), back: options });
  await walkDialog(page, 'Delete this conversation?', { open: fromMenu(3), first: (d) => d.getByRole('button', { name: 'Cancel' }), back: options });
  const link = page.locator('.markdown').getByRole('button', { name: 'the site' });
  await walkDialog(page, 'Open this link in your browser?', {
    open: async () => { await link.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.getByRole('button', { name: 'Cancel' }),
    back: link,
  });

  // The settings from the composer's keys, and the dialogs opened from them.
  const toSettings = async () => { await box.focus(); await page.keyboard.press('Control+Comma'); };
  await walkDialog(page, 'Settings', { open: toSettings, first: (d) => d.getByLabel('Appearance'), back: box });
  await toSettings();
  const settings = dialogTitled(page, 'Settings');
  const licences = settings.getByRole('button', { name: 'Third-party licenses' });
  await walkDialog(page, 'Third-party licenses', {
    open: async () => { await licences.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.locator('.license-entry > summary').first(),
    back: licences,
  });
  const appearance = settings.getByLabel('Appearance');
  await appearance.selectOption('dark');
  await walkDialog(page, 'Unsaved changes', {
    open: async () => { await appearance.focus(); await page.keyboard.press('Escape'); },
    first: (d) => d.getByRole('button', { name: 'Keep editing' }),
    back: appearance,
  });
  // Clearing asks over the settings, naming the unsaved change it would close them without; a cancel
  // leaves the settings as they were.
  const clear = settings.getByRole('button', { name: 'Clear history' });
  await walkDialog(page, 'Clear the whole history?', {
    open: async () => { await clear.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.getByRole('button', { name: 'Cancel' }),
    back: clear,
    seen: async (d) => assert.deepEqual(await d.locator('li').allTextContents(), ['Appearance']),
  });
  assert.equal(await appearance.inputValue(), 'dark');
  await appearance.selectOption('system');

  await settings.getByRole('button', { name: 'Local AI' }).click();
  const change = settings.getByRole('button', { name: 'Change connection' });
  await walkDialog(page, 'Change connection', {
    open: async () => { await change.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.getByLabel('Address', { exact: true }),
    back: change,
  });
  // This server has no administrator password: nothing to sign in to, and the panel says so.
  await settings.getByText('This AI Server has no administrator password', { exact: false }).waitFor();
  assert.equal(await settings.getByRole('button', { name: 'Sign in' }).count(), 0);
  // Its administration is open to this computer: the dialogs of a model and of the server.
  const probe = settings.getByRole('button', { name: 'Test · m1' });
  await walkDialog(page, 'Test · m1', {
    open: async () => { await probe.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.getByLabel('Prompt'),
    back: probe,
    seen: async (d) => {
      await page.keyboard.type('Hello');
      assert.equal(await d.getByLabel('Prompt').inputValue(), 'Hello');
    },
  });
  // Their bodies fill in once the server has answered: the keys go to their first field then.
  const configure = settings.getByRole('button', { name: 'Configure · m1' });
  await walkDialog(page, 'Configure · m1', {
    open: async () => { await configure.focus(); await page.keyboard.press('Enter'); },
    // The engine, the editor's first choice.
    first: (d) => d.locator('select').first(),
    back: configure,
    // Without a GPU there is no placement to offer, and the editor says why.
    seen: async (d) => {
      await d.getByText('No GPU was found on this machine', { exact: false }).waitFor();
      for (const offer of ['GPU settings for', 'Device', 'Maximum GPU — recommended', 'Determine automatically'])
        assert.equal(await d.getByText(offer, { exact: false }).count(), 0, offer);
    },
  });
  const advanced = settings.getByRole('button', { name: 'Advanced settings' });
  await walkDialog(page, 'Advanced settings', {
    open: async () => { await advanced.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.getByLabel('Unload after inactivity (minutes)'),
    back: advanced,
  });
  // An edit there is asked about before an Escape drops it, and a value the server refuses is named.
  await advanced.focus();
  await page.keyboard.press('Enter');
  const serverDialog = dialogTitled(page, 'Advanced settings');
  const idle = serverDialog.getByLabel('Unload after inactivity (minutes)');
  await holds(page, () => document.activeElement?.getAttribute('type') === 'number', 'the idle field has the keys');
  await idle.fill('0.1');
  await serverDialog.getByText('Enter 0, or 0.17 to 1440 minutes', { exact: false }).waitFor();
  assert.equal(await idle.getAttribute('aria-invalid'), 'true');
  await walkDialog(page, 'Unsaved changes', {
    open: async () => { await idle.focus(); await page.keyboard.press('Escape'); },
    first: (d) => d.getByRole('button', { name: 'Keep editing' }),
    back: idle,
    seen: async (d) => assert.deepEqual(await d.locator('li').allTextContents(), ['Unload after inactivity (minutes)']),
  });
  await serverDialog.getByRole('button', { name: 'Cancel' }).click();
  await dialogTitled(page, 'Unsaved changes').getByRole('button', { name: 'Discard' }).click();
  await serverDialog.waitFor({ state: 'detached' });
  const learnMore = settings.getByRole('button', { name: 'Learn more' });
  await walkDialog(page, 'Open this link in your browser?', {
    open: async () => { await learnMore.focus(); await page.keyboard.press('Enter'); },
    first: (d) => d.getByRole('button', { name: 'Cancel' }),
    back: learnMore,
  });
  await settings.getByRole('button', { name: 'Cancel' }).click();
  await settings.waitFor({ state: 'detached' });

  // Typed at once, the new title replaces the old one.
  await fromMenu(1)();
  await dialogTitled(page, 'Rename').waitFor();
  await page.keyboard.type('Typed at once');
  if (screenshots) await page.screenshot({ path: path.join(screenshots, 'chat-rename-typed-at-once.png') });
  await page.keyboard.press('Enter');
  await page.locator('.chat-select', { hasText: 'Typed at once' }).waitFor();
  assert.deepEqual(sent.filter((request) => request.action === 'rename').map((request) => request.value), ['Typed at once']);
  assert.equal(sent.some((request) => request.op === 'delete_chat' || request.op === 'clear_history' || request.op === 'open_link'), false);
  await page.close();
});

// Every dialog of the main screen and of the settings it opens, in English and German, each checked by
// axe-core as it opens: those of a chat, a link, an attached image, a chat of another connection, the
// window's close while an answer runs and the updater's question, the settings and what opens from them.
test('axe-core finds nothing above minor on the dialogs in English and German', { skip }, async () => {
  const { alpha, beta } = await alphaAndBeta();
  const messages = [{
    id: 'axe-1', ordinal: 1, chat_id: alpha.id, role: 'assistant', model: 'm1', status: 'completed', error: null, attachments: [],
    text: 'See [the site](https://example.com/axe).',
  }];
  const { preferences } = await command({ op: 'snapshot' });
  // An image in Beta's draft, for its preview.
  const [image] = await command({ op: 'import_files', chat_id: beta.id, paths: [path.join(here, '../public/icon.png')] });
  const found = [];
  const closes = [];
  try {
    for (const code of ['en', 'de']) {
      const own = texts(code);
      const shared = JSON.parse(readFileSync(path.join(root, `ai-server/web-console/src/locales/${code}.json`), 'utf8'));
      const ui = (key) => shared[`ui.${key}`];
      await command({ op: 'save_settings', ticket: null, preferences: { ...preferences, locale: code } });
      await command({ op: 'select_chat', chat_id: alpha.id });
      const page = await browser.newPage({ locale: code === 'de' ? 'de-DE' : 'en-US' });
      await page.addInitScript({ path: path.join(root, 'test-support/chat-host-bridge.js') });
      // `elsewhere`: Alpha belongs to another connection; `busy`: the snapshot has Alpha's answer running.
      const steer = { elsewhere: false, busy: false };
      await steerReplies(page, () => false, (request, body) => {
        if (request?.op === 'detail' && request.chat_id === alpha.id)
          return { ...body, messages, has_older: false, chat: steer.elsewhere ? { ...body.chat, connection_id: 'another-connection' } : body.chat };
        if (request?.op === 'snapshot' && steer.busy) return { ...body, chats: body.chats.map((chat) => ({ ...chat, busy: chat.id === alpha.id })) };
        if (request?.op === 'management' && request.action === 'hardware') return { ...body, discovery: { ...body.discovery, gpu: 'complete' }, accelerators: [] };
        return body;
      });
      // The host's backend is the suite's: a close the page asks for is answered here, and never reaches it.
      await page.route(`${origin}/chat_command`, (route) => {
        if (JSON.parse(route.request().postData() ?? 'null')?.op !== 'close_app') return route.fallback();
        closes.push(code);
        return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
      });
      await page.goto(`${origin}/`);
      await page.locator(`html[lang="${code}"]`).waitFor({ state: 'attached' });
      const link = page.locator('.markdown').getByRole('button', { name: 'the site' });
      await link.waitFor();
      const openDialogs = () => page.locator('dialog[open]').count();
      // Opens a dialog over those open, checks what is open, and leaves it open for `then`.
      const check = async (label, open) => {
        const before = await openDialogs();
        await open();
        for (let i = 0; i < 100 && (await openDialogs()) <= before; ++i) await page.waitForTimeout(100);
        assert.ok((await openDialogs()) > before, `${code} ${label}: no dialog opened`);
        await page.waitForTimeout(300);
        for (const finding of await accessibilityFindings(page, import.meta.url, 'dialog[open]')) found.push(`${code} ${label}: ${finding}`);
        if (screenshots) await page.screenshot({ path: path.join(screenshots, `chat-axe-${code}-${label.replaceAll(' ', '-')}.png`) });
      };
      const close = async () => {
        const before = await openDialogs();
        await page.keyboard.press('Escape');
        for (let i = 0; i < 50 && (await openDialogs()) >= before; ++i) await page.waitForTimeout(100);
      };
      const hostEvent = (name) => fetch(`${origin}/host/event`, { method: 'POST', body: JSON.stringify(name) });
      const options = page.getByRole('button', { name: `${own.chatActions}: Alpha` });
      for (const [label, item] of [['rename', own.rename], ['delete', own.deleteChat]]) {
        await check(label, async () => {
          await options.click();
          await page.getByRole('menuitem', { name: item }).click();
        });
        await close();
      }
      await check('link', async () => { await link.focus(); await page.keyboard.press('Enter'); });
      await close();
      // The window's close while Alpha's answer runs asks first; the updater's question.
      steer.busy = true;
      await check('quit', () => hostEvent('chat:close-requested'));
      await close();
      steer.busy = false;
      await check('update', () => hostEvent('chat:update-requested'));
      await close();
      await page.locator('.chat-select', { hasText: 'Beta' }).click();
      const chip = page.getByRole('button', { name: `${own.preview}: ${image.name}` });
      await check('preview', () => chip.click());
      await close();
      steer.elsewhere = true;
      await page.locator('.chat-select', { hasText: 'Alpha' }).click();
      await check('copy', () => page.getByRole('button', { name: own.bindingCopy }).click());
      await close();
      steer.elsewhere = false;
      await page.locator('.chat-select', { hasText: 'Beta' }).click();
      await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();

      await check('settings', async () => { await page.getByPlaceholder(own.placeholder).focus(); await page.keyboard.press('Control+Comma'); });
      const settings = page.locator('dialog[open]').first();
      await check('licences', () => settings.getByRole('button', { name: ui('thirdPartyLicenses') }).click());
      await close();
      await check('clear', () => settings.getByRole('button', { name: own.clearHistory }).click());
      await close();
      await settings.getByLabel(own.appearance).selectOption('dark');
      await check('unsaved', close);
      await page.locator('dialog[open] dialog[open]').getByRole('button', { name: own.keepEditing }).click();
      await settings.getByLabel(own.appearance).selectOption('system');
      await settings.getByRole('button', { name: own.localAI }).click();
      await settings.getByRole('button', { name: `${ui('test')} · m1` }).waitFor();
      for (const finding of await accessibilityFindings(page, import.meta.url, 'dialog[open]')) found.push(`${code} local AI: ${finding}`);
      for (const [label, name] of [
        ['connection', own.connectionChange], ['probe', `${ui('test')} · m1`], ['profile', `${ui('configure')} · m1`],
        ['server settings', ui('cfg.advanced')], ['server link', own.learnMore],
      ]) {
        await check(label, () => settings.getByRole('button', { name, exact: true }).click());
        await close();
      }
      await close();
      // The page still asks the bridge as it goes: its steered replies in flight are dropped.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      await page.close();
    }
  } finally {
    await command({ op: 'remove_attachment', chat_id: beta.id, file_id: image.id });
    await command({ op: 'save_settings', ticket: null, preferences });
  }
  assert.deepEqual(found, []);
  assert.deepEqual(closes, []);
});

// A question and a long answer, about 13,000 characters, as one conversation.
function longConversation(chat) {
  const answer = Array.from({ length: 48 }, (_, i) =>
    `## Step ${i + 1}\n\nThis step explains point ${i + 1} at length, so that its text wraps over several lines of the column. ` +
    `It says what the step needs, what it gives, and what to look at before the next one begins.\n\n` +
    `- first part of step ${i + 1}\n- second part of step ${i + 1}\n\n\`\`\`js\nconst step${i + 1} = ${i + 1};\n\`\`\`\n`).join('\n');
  return [
    { id: 'long-q', ordinal: 1, chat_id: chat.id, role: 'user', model: 'm1', status: 'completed', error: null, attachments: [], text: 'Explain every step.' },
    { id: 'long-a', ordinal: 2, chat_id: chat.id, role: 'assistant', model: 'm1', status: 'completed', error: null, attachments: [], text: `${answer}\nThe last line.` },
  ];
}

// A click opens each menu and the keys go on from there: the entry they reach wears the ring (the
// window's own web view gives it only where the page says the keys lead), Tab stays in the menu, and
// Escape gives the keys back to the menu's button. Tab onto a filled number field selects it.
test('the keys show where they are in the menus, and a field Tab reaches takes what is typed', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: alpha.id });
  const page = await openPage();
  const ring = () => page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    return [style.outlineStyle, style.outlineWidth];
  });
  for (const name of ['Chat actions: Alpha', 'Model: m1', 'Add files']) {
    const opener = page.getByRole('button', { name });
    await opener.click();
    await page.locator('[role=menu]').waitFor();
    const entries = await page.locator('[role=menu] button:not(:disabled)').elementHandles();
    for (const [key, at] of [['ArrowDown', 0], ['Tab', 1 % entries.length], ['Shift+Tab', 0]]) {
      await page.keyboard.press(key);
      assert.ok(await entries[at].evaluate((entry) => entry === document.activeElement), `${name}: ${key}`);
      assert.deepEqual(await ring(), ['solid', '2px'], `${name}: ${key}`);
    }
    await page.keyboard.press('Escape');
    assert.ok(await opener.evaluate((button) => button === document.activeElement), `${name}: Escape`);
    // A click takes the ring away where a browser would show none.
    await page.mouse.click(5, 5);
  }

  await page.keyboard.press('Control+Comma');
  const settings = dialogTitled(page, 'Settings');
  await settings.getByLabel('Appearance').waitFor();
  const budget = settings.getByLabel('Output budget');
  await settings.getByLabel('Language').focus();
  for (const [key, typed] of [['Tab', '2048'], ['Shift+Tab', ''], ['Tab', '512']]) {
    await page.keyboard.press(key);
    if (typed) await page.keyboard.type(typed);
  }
  assert.equal(await budget.inputValue(), '512');
  await page.close();
});

test('a long conversation opens at its end and stays there as the view changes size, until the reader scrolls up', { skip }, async () => {
  const { alpha } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: alpha.id });
  const messages = longConversation(alpha);
  assert.ok(messages[1].text.length > 12_000, `${messages[1].text.length} characters`);
  const page = await pageWithHistory(alpha.id, messages, { locale: 'en-US', viewport: { width: 1280, height: 800 } });
  await page.goto(`${origin}/`);
  await page.locator('.code-block').nth(47).waitFor();
  const fromEnd = () => page.evaluate(() => {
    const area = document.querySelector('.messages');
    return area.scrollHeight - area.scrollTop - area.clientHeight;
  });
  const atEnd = async (what) => {
    for (let i = 0; i < 50 && (await fromEnd()) >= 2; ++i) await page.waitForTimeout(100);
    assert.ok((await fromEnd()) < 2, `${what}: ${await fromEnd()} px above the end`);
  };
  await atEnd('opened');
  assert.ok(await page.evaluate(() => document.querySelector('.messages').scrollTop > 3000));

  // A smaller window, then a draft of several lines that makes the composer taller.
  await page.setViewportSize({ width: 1280, height: 560 });
  await atEnd('a smaller window');
  await page.getByPlaceholder('Ask anything').fill('one\ntwo\nthree\nfour\nfive\nsix');
  await atEnd('a taller composer');

  // The reader scrolls up: a change of size leaves the view where the reader put it.
  await page.mouse.move(640, 250);
  await page.mouse.wheel(0, -1500);
  await holds(page, () => {
    const area = document.querySelector('.messages');
    return area.scrollHeight - area.scrollTop - area.clientHeight > 1000;
  }, 'scrolled up');
  const top = await page.evaluate(() => document.querySelector('.messages').scrollTop);
  await page.setViewportSize({ width: 1280, height: 700 });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.querySelector('.messages').scrollTop), top);
  await page.getByPlaceholder('Ask anything').fill('');
  await page.close();
});

test('a refused file is named, with the size it may have or the types that work', { skip }, async () => {
  const { beta } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: beta.id });
  const folder = mkdtempSync(path.join(tmpdir(), 'chat-files-'));
  const file = (name, bytes) => {
    writeFileSync(path.join(folder, name), 'x'.repeat(bytes));
    return path.join(folder, name);
  };
  const page = await openPage();
  try {
    await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();
    const note = page.locator('.composer-area .error-note > span');
    const pick = async (paths) => {
      const before = (await (await fetch(`${origin}/host/state`)).json()).dialogs.length;
      await fetch(`${origin}/host/dialog`, { method: 'POST', body: JSON.stringify(paths) });
      await holds(page, () => !document.querySelector('button[aria-label="Add files"]')?.disabled, 'files can be added');
      await page.getByRole('button', { name: 'Add files' }).click();
      await page.getByRole('menu').getByRole('menuitem', { name: /^Text/ }).click();
      await note.waitFor();
      const { dialogs } = await (await fetch(`${origin}/host/state`)).json();
      assert.equal(dialogs.length, before + 1);
      return { text: await note.textContent(), dialog: dialogs.at(-1) };
    };
    const large = await pick([file('notes.txt', 10), file('big.txt', 5_000_000)]);
    assert.equal(large.text, '“big.txt” cannot be attached: files of this type can be at most 4 MiB.');
    // The dialog's window says what it is for; its filter is the menu item's.
    assert.equal(large.dialog.title, 'Attach files: Text');
    assert.equal(large.dialog.filter_name, 'Text');

    await page.locator('.composer-area .error-note').getByRole('button', { name: 'Close' }).click();
    const pdf = await pick([file('report.pdf', 10)]);
    const { models, capabilities } = await command({ op: 'discover' });
    assert.equal(models.find((model) => model.id === 'm1').attachments.text, 'supported');
    const types = capabilities.attachments.text.formats.flatMap((format) => format.extensions).map((extension) => extension.toUpperCase());
    assert.ok(types.includes('TXT') && !types.includes('PDF'));
    // Images first: m1 sees, and its engine counts them.
    assert.equal(pdf.text, `“report.pdf” cannot be attached: AI Server does not take this type of file. Files that can be attached: ${[...new Set(['PNG', 'JPEG', ...types])].join(', ')}.`);

    await page.locator('.composer-area .error-note').getByRole('button', { name: 'Close' }).click();
    const many = await pick(Array.from({ length: 9 }, (_, i) => file(`n${i}.txt`, 10)));
    assert.equal(many.text, 'A message can carry at most 8 files. Remove some, or attach fewer at a time.');
    assert.equal(await page.locator('.composer .chip').count(), 0);
    if (screenshots) await page.screenshot({ path: path.join(screenshots, 'chat-file-refused.png') });
  } finally {
    await page.close();
    rmSync(folder, { recursive: true, force: true });
  }
});

test('the tooltip over Send and Stop names the button under the pointer, and goes with it', { skip }, async () => {
  const { beta } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: beta.id });
  const page = await openPage();
  await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();
  // What the page shows as the tooltip of the button at the composer's right, if anything.
  const tip = () => page.evaluate(() => {
    const button = document.querySelector('.composer button.send');
    const shown = getComputedStyle(button, '::after');
    return shown.visibility === 'visible' && shown.opacity === '1' ? [button.getAttribute('aria-label'), shown.content] : [button.getAttribute('aria-label'), null];
  });
  const box = page.getByPlaceholder('Ask anything');
  await box.fill('Stop me');
  await box.press('Enter');
  const stop = page.getByRole('button', { name: 'Stop' });
  await stop.hover();
  // Shown after a pause.
  await holds(page, () => getComputedStyle(document.querySelector('.composer button.send'), '::after').opacity === '1', 'a tooltip');
  assert.deepEqual(await tip(), ['Stop', '"Stop"']);
  await stop.click();
  await page.getByRole('button', { name: 'Send' }).waitFor();
  assert.deepEqual(await tip(), ['Send', '"Send"']);
  // Nothing of the page says Stop any longer, and no system tooltip can: no element carries a title of it.
  assert.equal(await page.locator('[title="Stop"], [title="Send"]').count(), 0);
  await page.close();
});

// The server's management API, which takes every caller while it has no administrator password.
async function manage(method, route, body) {
  const response = await fetch(`${server.baseURL.replace(/\/v1$/, '')}/api/v1${route}`, {
    method, headers: { 'content-type': 'application/json', authorization: `Bearer ${server.key}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// The engine reads its scenario as it starts: the one running is unloaded first, once no job holds it.
async function restartEngineWith(value) {
  server.writeScenario(value);
  let unloaded = await manage('POST', '/engine/unload', {});
  for (let i = 0; i < 300 && unloaded.status === 409; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    unloaded = await manage('POST', '/engine/unload', {});
  }
  assert.equal(unloaded.status, 200, JSON.stringify(unloaded.body));
}

// Asks again every 100 ms until the job is in `status`.
async function jobReaches(id, status) {
  for (let i = 0; i < 300; ++i) {
    if ((await manage('GET', '/jobs')).body.data.find((job) => job.id === id)?.status === status) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`job ${id} never ${status}`);
}

test('a busy server and a model whose engine cannot start are named, each with what to do', { skip }, async () => {
  const { beta } = await alphaAndBeta();
  await command({ op: 'select_chat', chat_id: beta.id });
  const english = texts('en');
  const settings = (await manage('GET', '/settings')).body;
  const page = await openPage();
  const failure = page.locator('.state-error').last();
  const send = async (text) => {
    const box = page.getByPlaceholder('Ask anything');
    await box.fill(text);
    await box.press('Enter');
  };
  let held = null;
  try {
    await page.locator('.chat-entry.current', { hasText: 'Beta' }).waitFor();
    // One request of this key at a time, and one that reads its prompt for ten minutes.
    assert.equal((await manage('PUT', '/settings', { ...settings, max_per_client: 1 })).status, 200);
    await restartEngineWith({ prompt_ms: 600_000 });
    const job = await manage('POST', '/jobs', { request: { model: 'm1', messages: [{ role: 'user', content: 'Hold' }] } });
    assert.equal(job.status, 202, JSON.stringify(job.body));
    held = job.body.id;
    await jobReaches(held, 'running');
    await send('Are you there?');
    await failure.getByText(english.serverBusy, { exact: true }).waitFor({ timeout: 60_000 });
    if (screenshots) await page.screenshot({ path: path.join(screenshots, 'chat-server-busy-en-1280.png') });
    await manage('DELETE', `/admin/jobs/${held}`, {});
    await jobReaches(held, 'cancelled');
    held = null;

    await restartEngineWith({ exit_at_start_status: 1, log_lines: ['error: libfoo.so.1: cannot open shared object file'] });
    await send('And now?');
    await failure.getByText(english.engineStartFailed, { exact: true }).waitFor({ timeout: 60_000 });
    if (screenshots) await page.screenshot({ path: path.join(screenshots, 'chat-engine-start-failed-en-1280.png') });
  } finally {
    await restoreServer();
    await page.close();
  }

  // What the test changed on the shared server, put back for the tests that follow.
  async function restoreServer() {
    if (held) await manage('DELETE', `/admin/jobs/${held}`, {});
    const now = (await manage('GET', '/settings')).body;
    await manage('PUT', '/settings', { ...now, max_per_client: settings.max_per_client });
    await restartEngineWith(scenario);
    // A profile saved again tries the engine at once, past the failed start's hold.
    const { profile } = (await manage('GET', '/models/m1/profile')).body;
    await manage('PUT', '/models/m1/profile', profile);
  }
});

test('the refusals, a server gone or stopping and a Stop keep their words whole in every language, at both sizes', { skip }, async () => {
  const { beta } = await alphaAndBeta();
  const failed = (id, ordinal, error, status = 'failed') => ({
    id, ordinal, chat_id: beta.id, role: 'assistant', model: 'm1', status, error, attachments: [], text: '',
  });
  const messages = [
    failed('busy', 1, 'QUEUE_FULL'), failed('engine', 2, 'ENGINE_START_FAILED'), failed('stopping', 3, 'SERVER_STOPPING'),
    failed('lost', 4, 'CONNECTION_INTERRUPTED'), failed('stop', 5, 'REQUEST_CANCELLED', 'interrupted'),
  ];
  await command({ op: 'select_chat', chat_id: beta.id });
  const { preferences } = await command({ op: 'snapshot' });
  const found = [];
  try {
    for (const code of languages) {
      await command({ op: 'save_settings', ticket: null, preferences: { ...preferences, locale: code } });
      const shown = await pageWithHistory(beta.id, messages, { viewport: sizes[0] });
      await shown.goto(`${origin}/`);
      await shown.getByText(texts(code).engineStartFailed, { exact: true }).waitFor();
      await shown.getByText(texts(code).serverBusy, { exact: true }).waitFor();
      for (const key of ['serverStopped', 'connectionInterrupted', 'stopped'])
        await shown.getByText(texts(code)[key], { exact: true }).waitFor();
      for (const size of sizes) {
        await shown.setViewportSize(size);
        const broken = await brokenWords(shown, 'body');
        if (broken.length) found.push(`${code} ${size.width}: ${broken.join(', ')}`);
      }
      await shown.close();
    }
  } finally {
    await command({ op: 'save_settings', ticket: null, preferences });
  }
  assert.deepEqual(found, []);
});
