// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { ChatApp } from '../src/App';
import type { ChatMessage, ChatSummary, Detail, Snapshot } from '../src/records';

type Handler = (request: Record<string, unknown>) => unknown | Promise<unknown>;

// The page's bridge over a scripted backend: every request is recorded, each op answered by its handler.
class FakeShell {
  requests: Record<string, unknown>[] = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<(payload: unknown) => void>>();

  install() {
    window.tavrinShell = {
      invoke: async (_command, args) => {
        const request = args.request as Record<string, unknown>;
        this.requests.push(request);
        const handler = this.handlers[request.op as string];
        if (!handler) throw { code: 'INVALID_ACTION', status: null };
        return handler(request);
      },
      listen: (event, callback) => {
        const set = this.listeners.get(event) ?? new Set();
        this.listeners.set(event, set);
        set.add(callback);
        return () => set.delete(callback);
      },
    };
  }
  emit(event: string, payload: unknown) {
    act(() => {
      for (const callback of this.listeners.get(event) ?? []) callback(payload);
    });
  }
  ops(op: string) {
    return this.requests.filter((request) => request.op === op);
  }
}

const connection = { id: 'conn', url: 'http://127.0.0.1:32180', has_key: false, remembered: false };
const models = [
  { id: 'closed-1', can_submit: false },
  { id: 'medium-16', can_submit: true, attachments: { images: 'supported', text: 'supported' } },
  { id: 'mini-4', can_submit: true },
];

function chat(id: string, extra: Partial<ChatSummary> = {}): ChatSummary {
  return { id, title: `Chat ${id}`, model: 'medium-16', connection_id: 'conn', pinned: false, draft: '', busy: false, ...extra };
}
function message(id: string, chatId: string, text: string, status = 'completed', role = 'assistant'): ChatMessage {
  return { id, ordinal: 1, chat_id: chatId, role, text, model: 'medium-16', status, error: null, attachments: [] };
}
function snapshot(extra: Partial<Snapshot> = {}): Snapshot {
  return {
    version: '1.0.4', preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: null },
    connection, secret_status: 'none', discovery: null, chats: [], selected_chat: null, data_directory: '/d', ...extra,
  };
}
function detail(summary: ChatSummary, messages: ChatMessage[] = [], attachments: Detail['attachments'] = []): Detail {
  return { chat: summary, messages, has_older: false, attachments };
}

// Generous waits: CI runs this beside the other suites on a loaded machine.
configure({ asyncUtilTimeout: 15_000 });

let shell: FakeShell;

beforeAll(() => {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute('open');
  };
  Object.defineProperty(navigator, 'languages', { value: ['en-US'], configurable: true });
});

beforeEach(() => {
  shell = new FakeShell();
  shell.install();
  shell.handlers.discover = () => ({ connection_id: 'conn', connected: true, models, capabilities: {} });
  shell.handlers.select_chat = () => null;
  shell.handlers.edit_chat = () => [];
});
afterEach(() => cleanup());

describe('start-up', () => {
  it.each([
    ['a usable preferred model', 'mini-4', 'mini-4'],
    ['an unusable preferred model', 'closed-1', ''],
    ['no preferred model', null, 'medium-16'],
  ])('with a connection and no chats creates one chat with %s', async (_, preferred, expected) => {
    shell.handlers.snapshot = () => snapshot({ preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: preferred } });
    shell.handlers.new_chat = (request) => chat('new', { model: request.model as string });
    shell.handlers.detail = () => detail(chat('new', { model: expected }));
    render(<ChatApp />);
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    expect(shell.ops('new_chat')).toEqual([{ op: 'new_chat', model: expected }]);
    expect(shell.requests[0]).toEqual({ op: 'snapshot' });
  });

  it('a chat picked while the state is read stays shown, and the composer waits for it', async () => {
    const a = chat('a');
    const b = chat('b', { draft: 'draft of b' });
    let answerDiscovery: () => void = () => {};
    let answerB: () => void = () => {};
    shell.handlers.snapshot = () => snapshot({ chats: [a, b], selected_chat: 'a' });
    shell.handlers.discover = () =>
      new Promise((resolve) => (answerDiscovery = () => resolve({ connection_id: 'conn', connected: true, models, capabilities: {} })));
    shell.handlers.detail = (request) =>
      request.chat_id === 'b' ? new Promise((resolve) => (answerB = () => resolve(detail(b, [message('mb', 'b', 'answer of b')])))) : detail(a);
    render(<ChatApp />);
    fireEvent.click(await screen.findByTitle('Chat b'));
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    await act(async () => answerDiscovery());
    // The start-up is over, but b is still on its way: nothing typed now could be overwritten by its draft.
    const box = screen.getByPlaceholderText('Ask anything') as HTMLTextAreaElement;
    expect(box.disabled).toBe(true);
    await act(async () => answerB());
    expect(await screen.findByText('answer of b')).toBeTruthy();
    expect(box.disabled).toBe(false);
    expect(box.value).toBe('draft of b');
    expect(shell.ops('select_chat')).toEqual([{ op: 'select_chat', chat_id: 'b' }]);
  });

  it('settings asked for before the state is read open on the stored state', async () => {
    let answerSnapshot: () => void = () => {};
    shell.handlers.snapshot = () =>
      new Promise((resolve) => (answerSnapshot = () => resolve(snapshot({ preferences: { locale: 'en', theme: 'dark', output_budget: 1024, preferred_model: null } }))));
    shell.handlers.new_chat = () => chat('new');
    shell.handlers.detail = () => detail(chat('new'));
    // Loaded already: only the state read holds the dialog back.
    await import('../src/settings/Settings');
    render(<ChatApp />);
    fireEvent.click(screen.getByRole('button', { name: /^Settings/ }));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    await act(async () => answerSnapshot());
    const theme = (await screen.findByLabelText('Appearance')) as HTMLSelectElement;
    expect(theme.value).toBe('dark');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByLabelText('Appearance')).toBeNull());
  });

  it('without a connection shows the welcome panel and makes no chat', async () => {
    shell.handlers.snapshot = () => snapshot({ connection: null });
    render(<ChatApp />);
    expect(await screen.findByText('Start a conversation with the models of your AI Server.')).toBeTruthy();
    expect(screen.getByText('Connect AI Server')).toBeTruthy();
    expect(shell.ops('new_chat')).toHaveLength(0);
    expect(shell.ops('discover')).toHaveLength(0);
  });

  it('with a server that has no model, says so and leads to Local AI instead of inviting a conversation', async () => {
    const a = chat('a', { title: '', model: '' });
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.discover = () => ({ connection_id: 'conn', connected: true, models: [], capabilities: {} });
    shell.handlers.detail = () => detail(a);
    render(<ChatApp />);
    expect(await screen.findByText('Your AI Server has no model installed yet', { exact: false })).toBeTruthy();
    expect(screen.queryByText('Start a conversation with the models of your AI Server.')).toBeNull();
    expect(screen.getByRole('button', { name: 'Local AI' })).toBeTruthy();
  });

  it('offers no connection and calls no history empty while the stored state is still read, as while the keyring asks for its key', async () => {
    let answer: (value: Snapshot) => void = () => undefined;
    shell.handlers.snapshot = () => new Promise<Snapshot>((resolve) => { answer = resolve; });
    render(<ChatApp />);
    expect((await screen.findAllByText('Loading…')).length).toBeGreaterThan(0);
    expect(screen.queryByRole('button', { name: 'Connect AI Server' })).toBeNull();
    expect(screen.queryByText('No conversations yet')).toBeNull();
    await act(async () => answer(snapshot({ connection: null })));
    expect(await screen.findByRole('button', { name: 'Connect AI Server' })).toBeTruthy();
    expect(screen.getByText('No conversations yet')).toBeTruthy();
  });
});

describe('new conversations', () => {
  // Chat a has an answer and is open, the keys on its entry in the sidebar.
  async function openA(extra: ChatSummary[] = []) {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [a, ...extra], selected_chat: 'a' });
    const details: Record<string, Detail> = { a: detail(a, [message('ma', 'a', 'answer of a')]) };
    shell.handlers.detail = (request) => details[request.chat_id as string];
    render(<ChatApp />);
    expect(await screen.findByText('answer of a')).toBeTruthy();
    const entry = screen.getByTitle('Chat a');
    entry.focus();
    return { details, entry, box: screen.getByPlaceholderText('Ask anything') as HTMLTextAreaElement };
  }

  it.each([
    ['Ctrl+N', () => fireEvent.keyDown(document, { key: 'n', ctrlKey: true })],
    ['the New chat button', () => fireEvent.click(screen.getByRole('button', { name: /^New chat/ }))],
  ])('%s gives the keys to the composer once the new chat is open', async (_, start) => {
    const { details, box } = await openA();
    const made = chat('n', { title: '' });
    details.n = detail(made);
    let answer: () => void = () => undefined;
    shell.handlers.new_chat = () => new Promise((resolve) => (answer = () => resolve(made)));
    start();
    await waitFor(() => expect(shell.ops('new_chat')).toHaveLength(1));
    expect(box.disabled).toBe(true);
    await act(async () => answer());
    await waitFor(() => expect(document.activeElement).toBe(box));
    expect(box.disabled).toBe(false);
  });

  it('a focus the user moves while the chat opens stays where the user put it', async () => {
    const { details, box } = await openA();
    const made = chat('n', { title: '' });
    details.n = detail(made);
    let answer: () => void = () => undefined;
    shell.handlers.new_chat = () => new Promise((resolve) => (answer = () => resolve(made)));
    fireEvent.keyDown(document, { key: 'n', ctrlKey: true });
    await waitFor(() => expect(shell.ops('new_chat')).toHaveLength(1));
    const search = screen.getByRole('button', { name: /^Search/ });
    search.focus();
    await act(async () => answer());
    await waitFor(() => expect(box.disabled).toBe(false));
    expect(document.activeElement).toBe(search);
  });

  it.each([
    ['an empty chat is taken again', [], false],
    ['an untitled chat with a message is not', [message('mu', 'u', 'answer of u')], true],
  ])('of the chats of the connection, %s', async (_, held, makes) => {
    const untitled = chat('u', { title: '' });
    const { details, box } = await openA([untitled]);
    details.u = detail(untitled, held);
    shell.handlers.new_chat = () => chat('n', { title: '' });
    details.n = detail(chat('n', { title: '' }));
    fireEvent.keyDown(document, { key: 'n', ctrlKey: true });
    await waitFor(() => expect(document.activeElement).toBe(box));
    expect(shell.ops('new_chat')).toHaveLength(makes ? 1 : 0);
    expect(shell.ops('select_chat').at(-1)).toEqual({ op: 'select_chat', chat_id: makes ? 'n' : 'u' });
  });
});

describe('which server', () => {
  it.each([
    ['one server', ['http://127.0.0.1:32180', 'http://127.0.0.1:32180'], [null, null]],
    ['two servers of one machine', ['http://127.0.0.1:32180', 'http://127.0.0.1:32190'], ['127.0.0.1:32180', '127.0.0.1:32190']],
  ])('with chats of %s, the footer names its server with the port and each entry names its own when they differ', async (_, urls, shown) => {
    const chats = urls.map((url, i) => chat(`c${i}`, { server_url: url, connection_id: i ? 'old' : 'conn' }));
    shell.handlers.snapshot = () => snapshot({ chats, selected_chat: 'c0' });
    shell.handlers.detail = () => detail(chats[0]);
    render(<ChatApp />);
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    expect(screen.getByRole('button', { name: 'AI Server 127.0.0.1:32180' })).toBeTruthy();
    expect(chats.map((entry) => screen.getByTitle(new RegExp(`^${entry.title}`)).querySelector('.chat-server')?.textContent ?? null)).toEqual(shown);
  });
});

describe('the attach menu', () => {
  const imageNote = 'The selected model does not take images.';
  const fileNote = 'The selected model does not take files.';
  const uncounted = "The server cannot count an image’s tokens exactly for this model, so it takes no images here. Choose another model to send an image.";
  const vision = { images: 'supported', text: 'supported', requires_image_count_qualification: true };
  const profile = { domain: 'images', settings: {}, omission: 'tested', capabilities: { 'tokens.count_exact': 'supported' } };
  it.each([
    ['a model that takes no files', { id: 'mini-4', can_submit: true }, imageNote, fileNote],
    ['a model that takes images and text', models[1], null, null],
    // The server lists its images, but cannot count them for a model without signed capability data.
    ['a vision model the server cannot count images for', { id: 'v', can_submit: true, attachments: vision, qualification: null }, uncounted, null],
    ['a vision model qualified to count images', { id: 'v', can_submit: true, attachments: vision, qualification: { profiles: [profile] } }, null, null],
  ])('with %s greys what it cannot take and says why', async (_, model, imageWhy, fileWhy) => {
    const a = chat('a', { model: model.id });
    const formats = [{ category: 'text', extensions: ['txt'], mime_type: 'text/plain' }];
    shell.handlers.discover = () => ({ connection_id: 'conn', connected: true, models: [model], capabilities: { attachments: { text: { state: 'supported', formats } } } });
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a);
    shell.handlers.pick_files = () => [];
    render(<ChatApp />);
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    const attach = screen.getByRole('button', { name: 'Add files' });
    await waitFor(() => expect((attach as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(attach);
    const menu = await screen.findByRole('menu');
    const [image, file] = [...menu.querySelectorAll('button')] as HTMLButtonElement[];
    expect([image.disabled, file.disabled]).toEqual([imageWhy !== null, fileWhy !== null]);
    expect([image.title || null, file.title || null]).toEqual([imageWhy, fileWhy]);
    for (const note of [imageNote, fileNote, uncounted]) {
      expect(menu.closest('.menu')?.textContent?.includes(note)).toBe(note === imageWhy || note === fileWhy);
    }
    // A greyed entry asks nothing of the backend.
    fireEvent.click(image);
    expect(shell.ops('pick_files')).toHaveLength(imageWhy === null ? 1 : 0);
  });
});

describe('shortcut hints', () => {
  it.each([
    ['de', ['Strg N', 'Strg K', 'Strg ,']],
    ['en', ['Ctrl N', 'Ctrl K', 'Ctrl ,']],
  ])('in %s read %j', async (locale, hints) => {
    shell.handlers.snapshot = () => snapshot({ connection: null, preferences: { locale, theme: 'light', output_budget: 1024, preferred_model: '' } });
    const { container } = render(<ChatApp />);
    await waitFor(() => expect(document.documentElement.lang).toBe(locale));
    expect([...container.querySelectorAll('kbd')].map((node) => node.textContent)).toEqual(hints);
  });
});

describe('conversation', () => {
  it('the last selection wins over an earlier reply that arrives later', async () => {
    const a = chat('a');
    const b = chat('b');
    let releaseA: (value: Detail) => void = () => {};
    shell.handlers.snapshot = () => snapshot({ chats: [a, b], selected_chat: 'b' });
    shell.handlers.detail = (request) =>
      request.chat_id === 'a'
        ? new Promise<Detail>((resolve) => (releaseA = resolve))
        : detail(b, [message('mb', 'b', 'answer of b')]);
    render(<ChatApp />);
    expect(await screen.findByText('answer of b')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Chat a'));
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(2));
    fireEvent.click(screen.getByTitle('Chat b'));
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(3));
    await act(async () => releaseA(detail(a, [message('ma', 'a', 'answer of a')])));
    expect(await screen.findByText('answer of b')).toBeTruthy();
    expect(screen.queryByText('answer of a')).toBeNull();
  });

  it('an overtaken selection leaves the composer closed until the last one has filled it in', async () => {
    const [a, b, c] = [chat('a'), chat('b'), chat('c', { draft: 'draft of c' })];
    const answers = new Map<string, () => void>();
    shell.handlers.snapshot = () => snapshot({ chats: [a, b, c], selected_chat: 'a' });
    shell.handlers.detail = (request) => {
      const id = request.chat_id as string;
      const summary = [a, b, c].find((entry) => entry.id === id)!;
      if (id === 'a') return detail(a);
      return new Promise((resolve) => answers.set(id, () => resolve(detail(summary, [message(`m${id}`, id, `answer of ${id}`)]))));
    };
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    fireEvent.click(screen.getByTitle('Chat b'));
    await waitFor(() => expect(answers.has('b')).toBe(true));
    fireEvent.click(screen.getByTitle('Chat c'));
    await waitFor(() => expect(answers.has('c')).toBe(true));
    await act(async () => answers.get('b')!());
    expect(box.disabled).toBe(true);
    await act(async () => answers.get('c')!());
    expect(await screen.findByText('answer of c')).toBeTruthy();
    expect(box.disabled).toBe(false);
    expect(box.value).toBe('draft of c');
    expect(screen.queryByText('answer of b')).toBeNull();
  });

  it('a reply older than the last event shows the event\'s version', async () => {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [message('m1', 'a', 'Hel', 'responding')]);
    render(<ChatApp />);
    expect(await screen.findByText('Answering…')).toBeTruthy();
    shell.emit('chat:event', { type: 'message', message: message('m1', 'a', 'Hello world', 'completed'), terminal: true });
    expect(await screen.findByText('Hello world')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Chat a'));
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(2));
    expect(await screen.findByText('Hello world')).toBeTruthy();
    expect(screen.queryByText('Answering…')).toBeNull();
  });

  it('an event for another chat only moves that chat\'s busy dot', async () => {
    const a = chat('a');
    const b = chat('b');
    shell.handlers.snapshot = () => snapshot({ chats: [a, b], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [message('m1', 'a', 'stays')]);
    render(<ChatApp />);
    expect(await screen.findByText('stays')).toBeTruthy();
    expect(screen.queryAllByLabelText('Active')).toHaveLength(0);
    shell.emit('chat:event', { type: 'message', message: message('m9', 'b', 'elsewhere', 'responding') });
    expect(screen.getAllByLabelText('Active')).toHaveLength(1);
    expect(screen.queryByText('elsewhere')).toBeNull();
  });

  it('Enter sends a typed draft, and nothing when the draft is blank; Shift+Enter never sends', async () => {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a);
    shell.handlers.send = (request) => ({
      message_id: 'u1',
      detail: detail(a, [message('u1', 'a', request.text as string, 'completed', 'user'), message('r1', 'a', '', 'counting')]),
      chats: [a],
    });
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    fireEvent.keyDown(box, { key: 'Enter' });
    fireEvent.change(box, { target: { value: 'hello' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(shell.ops('send')).toHaveLength(0);
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(shell.ops('send')).toEqual([{ op: 'send', chat_id: 'a', text: 'hello' }]));
    // The draft was saved before the send.
    const edits = shell.ops('edit_chat');
    expect(edits[edits.length - 1]).toEqual({ op: 'edit_chat', chat_id: 'a', action: 'draft', value: 'hello' });
    expect(await screen.findByText('Checking the conversation…')).toBeTruthy();
  });

  it('shows draft attachment sizes in bytes below 1 KiB and in rounded KiB above', async () => {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () =>
      detail(a, [], [
        { id: 'f1', name: 'one.txt', bytes: 1023, kind: 'text' },
        { id: 'f2', name: 'two.txt', bytes: 1536, kind: 'text' },
        { id: 'f3', name: 'big.png', bytes: 2_000_000, kind: 'image' },
      ]);
    render(<ChatApp />);
    expect(await screen.findByText('1,023 B')).toBeTruthy();
    expect(screen.getByText('2 KiB')).toBeTruthy();
    expect(screen.getByText('1,953 KiB')).toBeTruthy();
    expect(screen.getByLabelText('Preview: big.png')).toBeTruthy();
    expect(screen.getAllByLabelText(/^Remove attachment: /)).toHaveLength(3);
    // Only the image opens anything: a text file's chip offers no control but its removal.
    expect(screen.getByText('one.txt').closest('button')).toBeNull();
  });
});

describe('links and closing', () => {
  it('an answer\'s link opens only after the confirmation', async () => {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [message('m1', 'a', 'See [the site](https://example.com/x) ![cat](https://example.com/c.png)')]);
    shell.handlers.open_link = () => null;
    render(<ChatApp />);
    const link = await screen.findByRole('button', { name: 'the site' });
    expect(screen.getByText(/Remote image not loaded · cat/)).toBeTruthy();
    expect(document.querySelector('img[src^="https:"]')).toBeNull();
    fireEvent.click(link);
    expect(shell.ops('open_link')).toHaveLength(0);
    expect(screen.getByText('https://example.com/x')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open link' }));
    await waitFor(() => expect(shell.ops('open_link')).toEqual([{ op: 'open_link', url: 'https://example.com/x' }]));
  });

  it('a footnote mark scrolls to its footnote in the same answer, and its way back to the mark, without asking', async () => {
    const a = chat('a');
    // Two answers whose footnotes have the same name, and so the same ids.
    const answer = (word: string) => `${word}[^1] and more.\n\n[^1]: Source of ${word}.`;
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [{ ...message('m1', 'a', answer('first')), ordinal: 1 }, { ...message('m2', 'a', answer('second')), ordinal: 2 }]);
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function scrollIntoView(this: Element) {
      scrolled.push(this);
    };
    const { container } = render(<ChatApp />);
    await waitFor(() => expect(container.querySelectorAll('.markdown li')).toHaveLength(2));
    const second = container.querySelectorAll('.markdown')[1] as HTMLElement;
    fireEvent.click(second.querySelector('#user-content-fnref-1') as HTMLElement);
    expect(scrolled).toEqual([second.querySelector('li#user-content-fn-1')]);
    fireEvent.click(screen.getAllByRole('button', { name: 'Back to reference 1' })[1]);
    expect(scrolled[1]).toBe(second.querySelector('#user-content-fnref-1'));
    expect(screen.queryByText('Open this link in your browser?')).toBeNull();
    expect(shell.ops('open_link')).toHaveLength(0);
  });

  it.each([
    ['idle: closes at once after saving the draft', false],
    ['an answer running: asks first', true],
  ])('a close request while %s', async (_, busy) => {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [{ ...a, busy }], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a);
    shell.handlers.close_app = () => null;
    render(<ChatApp />);
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    shell.emit('chat:close-requested', {});
    if (busy) {
      expect(await screen.findByText('Quit AI Chat while answers are running?')).toBeTruthy();
      expect(shell.ops('close_app')).toHaveLength(0);
      // The dialog's text is there a moment before the dialog is open, and its buttons with it.
      fireEvent.click(await screen.findByRole('button', { name: 'Quit' }));
    }
    await waitFor(() => expect(shell.ops('close_app')).toHaveLength(1));
    const ops = shell.requests.map((request) => request.op);
    expect(ops.lastIndexOf('edit_chat')).toBeLessThan(ops.indexOf('close_app'));
  });

  it('an update prompt refused sends refuse_update; accepted asks again before closing', async () => {
    shell.handlers.snapshot = () => snapshot({ connection: null });
    shell.handlers.refuse_update = () => null;
    let still = true;
    shell.handlers.update_requested = () => still;
    shell.handlers.close_app = () => null;
    render(<ChatApp />);
    await screen.findByText('Connect AI Server');
    shell.emit('chat:update-requested', {});
    fireEvent.click(await screen.findByRole('button', { name: 'Stay' }));
    await waitFor(() => expect(shell.ops('refuse_update')).toHaveLength(1));
    expect(screen.queryByText('Close AI Chat for an update?')).toBeNull();

    shell.emit('chat:update-requested', {});
    still = false;
    fireEvent.click(await screen.findByRole('button', { name: 'Quit' }));
    await waitFor(() => expect(shell.ops('update_requested')).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText('Close AI Chat for an update?')).toBeNull());
    expect(shell.ops('close_app')).toHaveLength(0);

    shell.emit('chat:update-requested', {});
    still = true;
    fireEvent.click(await screen.findByRole('button', { name: 'Quit' }));
    await waitFor(() => expect(shell.ops('close_app')).toHaveLength(1));
  });
});

// A chat whose answer runs: what is entered meanwhile waits, in order, and is sent as each answer ends.
describe('typing while an answer comes', () => {
  // Chat a answering; each send admits a turn that stays running until the test ends it by event.
  function answeringChat() {
    const a = chat('a', { busy: true });
    let turn = 0;
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [message('r0', 'a', 'first answer…', 'responding')]);
    shell.handlers.send = (request) => {
      turn += 1;
      return {
        message_id: `u${turn}`,
        detail: detail(a, [message(`u${turn}`, 'a', request.text as string, 'completed', 'user'), message(`r${turn}`, 'a', '', 'counting')]),
        chats: [a],
      };
    };
    const end = (id: string) => shell.emit('chat:event', { type: 'message', message: message(id, 'a', `answer ${id}`), terminal: true });
    return { end };
  }
  async function typed(box: HTMLTextAreaElement, text: string) {
    fireEvent.change(box, { target: { value: text } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(box.value).toBe(''));
  }

  it('keeps taking text, shows what waits, and sends each message in order once the answer before it ends', async () => {
    const { end } = answeringChat();
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    expect(await screen.findByText('first answer…')).toBeTruthy();
    expect(box.disabled).toBe(false);
    await typed(box, 'second');
    await typed(box, 'third');
    fireEvent.change(box, { target: { value: 'still typing' } });
    const waiting = screen.getByRole('region', { name: 'Sent when the answer ends' });
    expect([...waiting.querySelectorAll('.waiting-text')].map((node) => node.textContent)).toEqual(['second', 'third']);
    expect(shell.ops('send')).toHaveLength(0);
    // Until they go, the chat's draft holds all that is unsent.
    await waitFor(() =>
      expect(shell.ops('edit_chat').at(-1)).toEqual({ op: 'edit_chat', chat_id: 'a', action: 'draft', value: 'second\n\nthird\n\nstill typing' }));

    end('r0');
    await waitFor(() => expect(shell.ops('send')).toEqual([{ op: 'send', chat_id: 'a', text: 'second' }]));
    await waitFor(() => expect(screen.getByText('Checking the conversation…')).toBeTruthy());
    expect(shell.ops('send')).toHaveLength(1);
    end('r1');
    await waitFor(() => expect(shell.ops('send').map((request) => request.text)).toEqual(['second', 'third']));
    // The history emptied the draft as it took each message; what is still typed is stored again.
    await waitFor(() => expect(shell.ops('edit_chat').at(-1)).toEqual({ op: 'edit_chat', chat_id: 'a', action: 'draft', value: 'still typing' }));
    expect(box.value).toBe('still typing');
    expect(screen.queryByRole('region', { name: 'Sent when the answer ends' })).toBeNull();
  });

  it('offers to stop the answer, and gives a waiting message back to the text area', async () => {
    answeringChat();
    shell.handlers.stop = () => null;
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await screen.findByText('first answer…');
    await typed(box, 'one');
    await typed(box, 'two');
    fireEvent.change(box, { target: { value: 'three' } });
    fireEvent.click(screen.getByRole('button', { name: 'Edit: one' }));
    expect(box.value).toBe('one\n\nthree');
    await waitFor(() =>
      expect(shell.ops('edit_chat').at(-1)).toEqual({ op: 'edit_chat', chat_id: 'a', action: 'draft', value: 'two\n\none\n\nthree' }));
    fireEvent.click(screen.getByRole('button', { name: 'Stop the answer and send' }));
    await waitFor(() => expect(shell.ops('stop')).toEqual([{ op: 'stop', chat_id: 'a' }]));
    expect(shell.ops('send')).toHaveLength(0);
  });

  // Chat a answering and chat b idle: what waits in a belongs to a, wherever the person goes.
  function twoChats() {
    const a = chat('a', { busy: true });
    const b = chat('b');
    shell.handlers.snapshot = () => snapshot({ chats: [a, b], selected_chat: 'a' });
    shell.handlers.detail = (request) => (request.chat_id === 'b' ? detail(b, [message('rb', 'b', 'answer of b')]) : detail(a, [message('r0', 'a', 'first answer…', 'responding')]));
    shell.handlers.send = (request) => ({
      message_id: 'u1',
      detail: detail(a, [message('u1', 'a', request.text as string, 'completed', 'user'), message('r1', 'a', '', 'counting')]),
      chats: [{ ...a, busy: true }, b],
    });
    shell.handlers.stop = () => null;
    const end = () => shell.emit('chat:event', { type: 'message', message: message('r0', 'a', 'first answer, whole'), terminal: true });
    return { end };
  }
  const entryOf = (title: string) => screen.getByTitle(title).closest('li') as HTMLElement;

  it('sends a waiting message when its chat\'s answer ends while another chat is shown, and marks that chat meanwhile', async () => {
    const { end } = twoChats();
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await screen.findByText('first answer…');
    await typed(box, 'queued in a');
    fireEvent.change(box, { target: { value: 'typed in a' } });
    fireEvent.click(screen.getByTitle('Chat b'));
    expect(await screen.findByText('answer of b')).toBeTruthy();
    expect(box.value).toBe('');
    // Left with its message waiting: the chat's stored draft keeps all of it, and the list says so.
    expect(shell.ops('edit_chat').filter((r) => r.chat_id === 'a').at(-1)).toEqual({ op: 'edit_chat', chat_id: 'a', action: 'draft', value: 'queued in a\n\ntyped in a' });
    expect(entryOf('Chat a').querySelector('[aria-label="A message waits to be sent"]')).toBeTruthy();
    expect(shell.ops('send')).toHaveLength(0);

    end();
    await waitFor(() => expect(shell.ops('send')).toEqual([{ op: 'send', chat_id: 'a', text: 'queued in a' }]));
    // b stays shown and untouched; a's draft is what was typed there, stored again after the history took the message.
    expect(screen.getByText('answer of b')).toBeTruthy();
    await waitFor(() => expect(shell.ops('edit_chat').filter((r) => r.chat_id === 'a').at(-1)?.value).toBe('typed in a'));
    await waitFor(() => expect(entryOf('Chat a').querySelector('.waiting-mark')).toBeNull());

    // Back in a, the text area holds what was typed, not the message sent.
    shell.handlers.detail = (request) =>
      request.chat_id === 'a'
        ? detail(chat('a', { busy: true, draft: 'typed in a' }), [message('u1', 'a', 'queued in a', 'completed', 'user'), message('r1', 'a', '', 'counting')])
        : detail(chat('b'));
    fireEvent.click(screen.getByTitle('Chat a'));
    await waitFor(() => expect(box.value).toBe('typed in a'));
    expect(shell.ops('send')).toHaveLength(1);
    expect(screen.queryByRole('region', { name: 'Sent when the answer ends' })).toBeNull();
  });

  it('a plain Stop sends nothing and holds the message, with its Edit and Send; the held chat is marked', async () => {
    const { end } = twoChats();
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await screen.findByText('first answer…');
    await typed(box, 'changed my mind');
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(shell.ops('stop')).toEqual([{ op: 'stop', chat_id: 'a' }]));
    end();
    const held = await screen.findByRole('region', { name: 'Not sent: the answer was stopped' });
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(shell.ops('send')).toHaveLength(0);
    expect(held.querySelector('.waiting-text')?.textContent).toBe('changed my mind');
    expect(screen.getByRole('button', { name: 'Edit: changed my mind' })).toBeTruthy();
    expect(entryOf('Chat a').querySelector('[aria-label="A message was not sent"]')).toBeTruthy();

    // Held, it stays held in another chat too; its own Send lets it go.
    fireEvent.click(screen.getByTitle('Chat b'));
    await screen.findByText('answer of b');
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(shell.ops('send')).toHaveLength(0);
    shell.handlers.detail = (request) => (request.chat_id === 'a' ? detail(chat('a'), [message('r0', 'a', 'first answer, whole')]) : detail(chat('b')));
    fireEvent.click(screen.getByTitle('Chat a'));
    fireEvent.click(await within(await screen.findByRole('region', { name: 'Not sent: the answer was stopped' })).findByRole('button', { name: 'Send' }));
    await waitFor(() => expect(shell.ops('send')).toEqual([{ op: 'send', chat_id: 'a', text: 'changed my mind' }]));
  });

  it('"Stop the answer and send" stops and sends as the answer ends', async () => {
    const { end } = twoChats();
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await screen.findByText('first answer…');
    await typed(box, 'go now');
    fireEvent.click(screen.getByRole('button', { name: 'Stop the answer and send' }));
    await waitFor(() => expect(shell.ops('stop')).toHaveLength(1));
    end();
    await waitFor(() => expect(shell.ops('send')).toEqual([{ op: 'send', chat_id: 'a', text: 'go now' }]));
  });

  it('a send refused puts every waiting message back into the text area', async () => {
    const { end } = answeringChat();
    shell.handlers.send = () => {
      throw { code: 'MODEL_NOT_AVAILABLE', status: null };
    };
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await screen.findByText('first answer…');
    await typed(box, 'second');
    await typed(box, 'third');
    fireEvent.change(box, { target: { value: 'draft' } });
    end('r0');
    await waitFor(() => expect(box.value).toBe('second\n\nthird\n\ndraft'));
    expect(shell.ops('send')).toHaveLength(1);
    expect((await screen.findByRole('alert')).textContent).toContain('MODEL_NOT_AVAILABLE');
    expect(screen.queryByRole('region', { name: 'Sent when the answer ends' })).toBeNull();
  });
});

// A text file far larger than the model's context: named with the context as it is attached, and
// again when the answer is refused for it, in the person's language.
describe('a file too large for the model', () => {
  it.each([
    ['en', '“notes.txt” (2,930 KiB) cannot fit the context of small-8k, which holds 8,192 tokens, roughly 32 KiB of text.',
      '“notes.txt” (2,930 KiB) with this message is more than small-8k takes in one request: its context holds 8,192 tokens.'],
    ['de', '„notes.txt“ (2.930 KiB) passt nicht in den Kontext von small-8k: Er fasst 8.192 Token, etwa 32 KiB Text.',
      '„notes.txt“ (2.930 KiB) mit dieser Nachricht ist mehr, als small-8k in einer Anfrage aufnimmt: Sein Kontext fasst 8.192 Token.'],
  ])('in %s names the file, its size and the context', async (locale, attached, refused) => {
    const small = { id: 'small-8k', can_submit: true, attachments: { text: 'supported' }, maximum_context: 8192, technical_limits: { context_window: { maximum: 8192 } } };
    shell.handlers.discover = () => ({ connection_id: 'conn', connected: true, models: [small], capabilities: {} });
    const notes = { id: 'f1', name: 'notes.txt', bytes: 3_000_000, kind: 'text' };
    const a = chat('a', { model: 'small-8k' });
    const asked = { ...message('u1', 'a', 'Summarise it', 'completed', 'user'), attachments: [notes] };
    const answer = { ...message('r1', 'a', '', 'failed'), model: 'small-8k', error: 'CONTEXT_EXCEEDED' };
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a', preferences: { locale, theme: 'light', output_budget: 1024, preferred_model: null } });
    shell.handlers.detail = () => detail(a, [asked, answer], [{ ...notes, id: 'f2' }]);
    render(<ChatApp />);
    await waitFor(() => expect(document.querySelector('.composer-area .notice')?.textContent).toContain(attached));
    expect(document.querySelector('.state-error')?.textContent).toContain(refused);
  });
  it('holds Send for the message until the file is removed or the model changes, saying why', async () => {
    const small = { id: 'small-8k', can_submit: true, attachments: { text: 'supported' }, maximum_context: 8192 };
    const large = { id: 'large-1m', can_submit: true, attachments: { text: 'supported' }, maximum_context: 1_048_576 };
    shell.handlers.discover = () => ({ connection_id: 'conn', connected: true, models: [small, large], capabilities: {} });
    const notes = { id: 'f1', name: 'notes.txt', bytes: 3_000_000, kind: 'text' };
    const a = chat('a', { model: 'small-8k' });
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [], [notes]);
    shell.handlers.remove_attachment = () => [];
    shell.handlers.edit_chat = (request) => [{ ...a, model: request.value as string }];
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'Summarise it' } });
    const send = screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement;
    await waitFor(() => expect(send.disabled).toBe(true));
    // The button says why, by the note it points to.
    const why = document.getElementById(send.getAttribute('aria-describedby') ?? '');
    expect(why?.textContent).toContain('Send is off until the file is removed or another model is chosen.');
    fireEvent.keyDown(box, { key: 'Enter' });
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(shell.ops('send')).toHaveLength(0);

    // A model whose context takes it lets the message go.
    fireEvent.click(screen.getByRole('button', { name: /^Model: / }));
    fireEvent.click(await screen.findByRole('menuitemradio', { name: /large-1m/ }));
    await waitFor(() => expect(send.disabled).toBe(false));
    // Back to the small model, then the file removed: Send again.
    fireEvent.click(screen.getByRole('button', { name: /^Model: / }));
    fireEvent.click(await screen.findByRole('menuitemradio', { name: /small-8k/ }));
    await waitFor(() => expect(send.disabled).toBe(true));
    fireEvent.click(screen.getByRole('button', { name: 'Remove attachment' }));
    await waitFor(() => expect(send.disabled).toBe(false));
    expect(send.getAttribute('aria-describedby')).toBeNull();
    await waitFor(() => expect(shell.ops('edit_chat').some((r) => r.value === 'Summarise it')).toBe(true));
  });
});

// Another program holds the history: the draft cannot be stored and the send is refused.
describe('a send the history refuses', () => {
  it('keeps the typed text, says why, and stores it as the draft once the history takes it', async () => {
    const a = chat('a');
    let locked = true;
    const busy = { code: 'HISTORY_BUSY', status: null };
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a);
    shell.handlers.edit_chat = () => {
      if (locked) throw busy;
      return [a];
    };
    shell.handlers.send = () => {
      throw busy;
    };
    render(<ChatApp />);
    const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    fireEvent.change(box, { target: { value: 'typed words' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    const note = await screen.findByRole('alert');
    expect(note.textContent).toContain('Another program is using the history on this computer.');
    expect(note.textContent).toContain('HISTORY_BUSY');
    await waitFor(() => expect(box.disabled).toBe(false));
    expect(box.value).toBe('typed words');

    // Let go, the history takes the text without the user typing again.
    locked = false;
    const refused = shell.ops('edit_chat').length;
    await waitFor(() => expect(shell.ops('edit_chat').length).toBeGreaterThan(refused));
    expect(shell.ops('edit_chat').at(-1)).toEqual({ op: 'edit_chat', chat_id: 'a', action: 'draft', value: 'typed words' });
    expect(box.value).toBe('typed words');
  });
});

describe('a quit that fails', () => {
  it('closes its dialog and shows the code', async () => {
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [{ ...a, busy: true }], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a);
    shell.handlers.close_app = () => {
      throw { code: 'APP_CLOSE_TIMEOUT', status: null };
    };
    render(<ChatApp />);
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    shell.emit('chat:close-requested', {});
    fireEvent.click(await screen.findByRole('button', { name: 'Quit' }));
    await waitFor(() => expect(screen.queryByText('Quit AI Chat while answers are running?')).toBeNull());
    expect(screen.getByRole('alert').textContent).toContain('APP_CLOSE_TIMEOUT');
    expect(screen.getByRole('alert').textContent).toContain('The server could not be reached.');
  });
});

describe('after the settings dialog', () => {
  const discovered = { connection_id: 'conn', connected: true, models, capabilities: {} };
  it('a first connection saved there starts a conversation with its models', async () => {
    const connected = snapshot({ discovery: { connection_id: 'conn', connected: true, models, capabilities: {} } });
    let stored = snapshot({ connection: null });
    shell.handlers.snapshot = () => stored;
    shell.handlers.save_settings = () => {
      stored = connected;
      return connected;
    };
    shell.handlers.new_chat = (request) => {
      const made = chat('new', { model: request.model as string });
      stored = { ...stored, chats: [made] };
      return made;
    };
    shell.handlers.detail = () => detail(chat('new'));
    render(<ChatApp />);
    fireEvent.click(await screen.findByRole('button', { name: 'Connect AI Server' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(shell.ops('detail')).toHaveLength(1));
    expect(shell.ops('new_chat')).toEqual([{ op: 'new_chat', model: 'medium-16' }]);
    expect(screen.getByTitle('Chat new')).toBeTruthy();
  });

  it.each([
    ['a snapshot of another connection', () => snapshot({ connection: { ...connection, id: 'other', url: 'http://other.example:1' } }), undefined],
    ['a failed snapshot', () => { throw { code: 'STORE_UNAVAILABLE', status: null }; }, undefined],
    ['a failed discovery', () => snapshot({ discovery: discovered }), () => { throw { code: 'SERVER_UNREACHABLE', status: null }; }],
    ['a discovery of another connection', () => snapshot({ discovery: discovered }), () => ({ connection_id: 'other', connected: false, models: [], capabilities: {} })],
  ])('closed without a save, %s leaves the main screen as it was', async (_, reread, rediscover) => {
    shell.handlers.discover = () => discovered;
    const a = chat('a');
    shell.handlers.snapshot = () => snapshot({ chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a, [message('m1', 'a', 'answer of a')]);
    render(<ChatApp />);
    expect(await screen.findByText('answer of a')).toBeTruthy();
    const side = screen.getByTitle(connection.url);
    expect(side.querySelector('.dot.connected')).toBeTruthy();
    shell.handlers.snapshot = reread;
    if (rediscover) shell.handlers.discover = rediscover;
    const snapshots = shell.ops('snapshot').length;
    fireEvent.click(side);
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(shell.ops('snapshot').length).toBe(snapshots + 1));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByTitle(connection.url).querySelector('.dot.connected')).toBeTruthy();
    expect(screen.queryByTitle('http://other.example:1')).toBeNull();
    expect(screen.getByText('answer of a')).toBeTruthy();
  });
});

describe('a key the connection lacks', () => {
  // The remembered key of a keyring that stayed locked at start: the composer names the keyring, the
  // footer says the server answers (it refused the missing key), and the action asks the keyring
  // again; once it gave the key, the server is looked at with it and the notice goes.
  it.each([
    ['locked', 'The keyring that keeps this connection’s key is locked. Unlock it to chat with the saved key.', 'Unlock the keyring'],
    ['unavailable', 'The keyring did not give this connection’s key: it is not running, or it refused. Ask it again once it runs, or enter the key for this session.', 'Ask the keyring again'],
  ])('in a keyring %s is named, and its action asks the keyring again', async (fault, said, action) => {
    const keyed = { ...connection, has_key: true, remembered: false };
    const a = chat('a');
    let key = false;
    shell.handlers.snapshot = () => snapshot({ connection: keyed, secret_status: 'required', vault_fault: fault, chats: [a], selected_chat: 'a' });
    shell.handlers.detail = () => detail(a);
    shell.handlers.discover = () => {
      if (!key) throw { code: 'ACCESS_DENIED', status: 401 };
      return { connection_id: 'conn', connected: true, models, capabilities: {} };
    };
    shell.handlers.read_key = () => {
      key = true;
      return snapshot({ connection: { ...keyed, remembered: true }, secret_status: 'vault', vault_fault: null, chats: [a], selected_chat: 'a' });
    };
    render(<ChatApp />);
    await screen.findByText(said);
    // The refusal of the missing key is said once, by the notice.
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByTitle(connection.url).querySelector('.dot.connected')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: action }));
    await waitFor(() => expect(screen.queryByText(said)).toBeNull());
    expect(shell.ops('read_key')).toHaveLength(1);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Model: Medium/16' })).toBeTruthy());
  });
});
