// @vitest-environment jsdom
import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ChatApp } from '../src/App';
import type { ChatSummary, Detail, Snapshot } from '../src/records';

// A backend of a few chats: each request is recorded; a draft save can be held back until released.
function backend(ids: string[]) {
  let chats: ChatSummary[] = ids.map((id) => ({
    id, title: `Chat ${id}`, model: 'm', connection_id: 'conn', pinned: false, draft: `draft of ${id}`, busy: false,
  }));
  const requests: Record<string, unknown>[] = [];
  const held: Array<() => void> = [];
  const state = { holdDrafts: false };
  const answer = (request: Record<string, unknown>): unknown => {
    const found = chats.find((chat) => chat.id === request.chat_id);
    switch (request.op) {
      case 'snapshot':
        return {
          version: '1.0.4', preferences: { locale: 'en', theme: 'light', output_budget: 1024, preferred_model: null },
          connection: { id: 'conn', url: 'http://127.0.0.1:1', has_key: false, remembered: false }, secret_status: 'none',
          discovery: null, chats, selected_chat: ids[0], data_directory: '/d',
        } satisfies Snapshot;
      case 'discover':
        return {
          connection_id: 'conn', connected: true,
          models: [{ id: 'm', can_submit: true, attachments: { images: 'supported', text: 'supported' } }, { id: 'm2', can_submit: true }],
          capabilities: { attachments: { text: { formats: [{ category: 'text', extensions: ['txt'] }] } } },
        };
      case 'new_chat': {
        const made = { ...chats[0], id: 'new', title: '', draft: '' };
        chats = [made, ...chats];
        return made;
      }
      case 'delete_chat':
        chats = chats.filter((chat) => chat.id !== request.chat_id);
        return chats;
    }
    if (!found) throw { code: 'CHAT_NOT_FOUND', status: null };
    if (request.op === 'detail') return { chat: found, messages: [], has_older: false, attachments: [] } satisfies Detail;
    if (request.op === 'edit_chat') return chats;
    return null;
  };
  window.tavrinShell = {
    invoke: async (_command, args) => {
      const request = args.request as Record<string, unknown>;
      requests.push(request);
      if (state.holdDrafts && request.action === 'draft') await new Promise<void>((resolve) => held.push(resolve));
      return answer(request);
    },
    listen: () => () => undefined,
  };
  const ops = (op: string) => requests.filter((request) => request.op === op);
  return { state, ops, release: () => held.splice(0).forEach((resolve) => resolve()), held: () => held.length };
}

configure({ asyncUtilTimeout: 15_000 });

beforeAll(() => {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute('open');
  };
});
afterEach(() => cleanup());

async function opened(chatId: string) {
  const box = (await screen.findByPlaceholderText('Ask anything')) as HTMLTextAreaElement;
  await waitFor(() => expect([box.disabled, box.value]).toEqual([false, `draft of ${chatId}`]));
  return box;
}

describe('the chat list', () => {
  it('the later click wins even when the draft save of an earlier one answers last', async () => {
    const shell = backend(['a', 'b', 'c']);
    render(<ChatApp />);
    await opened('a');
    shell.state.holdDrafts = true;
    fireEvent.click(screen.getByTitle('Chat b'));
    await waitFor(() => expect(shell.held()).toBe(1));
    shell.state.holdDrafts = false;
    fireEvent.click(screen.getByTitle('Chat c'));
    await opened('c');
    await act(async () => shell.release());
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    await opened('c');
    expect(shell.ops('select_chat').map((request) => request.chat_id)).toEqual(['a', 'c']);
  });

  it.each([
    ['another chat is left, it opens', ['a', 'b'], 'select_chat'],
    ['it was the last, a new one is made', ['a'], 'new_chat'],
  ])('deleting the open chat: when %s, and the deleted one is not written to', async (_, ids, next) => {
    const shell = backend(ids);
    render(<ChatApp />);
    await opened('a');
    fireEvent.click(screen.getByRole('button', { name: 'Chat actions: Chat a' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete chat' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(shell.ops(next).length).toBe(next === 'select_chat' ? 2 : 1));
    await waitFor(() => expect(shell.ops('detail').at(-1)?.chat_id).toBe(ids[1] ?? 'new'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(shell.ops('edit_chat')).toEqual([]);
    expect(screen.queryByTitle('Chat a')).toBeNull();
  });

  // The keys stay in an open menu: a focus that went on to the controls behind it would leave the
  // person choosing what they cannot see.
  it.each([
    ["a chat's menu", 'Chat actions: Chat a', ['Rename', 'Pin', 'Delete chat']],
    ['the model picker', 'Model: m', ['mAI Server', 'm2AI Server', 'Local AI']],
    ['the Add files menu', 'Add files', ['Image PNG, JPEG', 'Text TXT']],
  ])('%s: the arrows and Tab go round its entries, from the button that opened it too, and Escape gives the keys back to it', async (_, name, names) => {
    backend(['a']);
    render(<ChatApp />);
    await opened('a');
    const opener = screen.getByRole('button', { name });
    await waitFor(() => expect((opener as HTMLButtonElement).disabled).toBe(false));
    opener.focus();
    fireEvent.click(opener);
    const entries = [...document.querySelectorAll<HTMLButtonElement>('[role=menu] button:not(:disabled)')];
    expect(entries.map((entry) => entry.textContent?.trim())).toEqual(names);
    const press = (key: string, shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key, shiftKey });
    const last = entries.length - 1;
    for (const [key, shift, at] of [
      ['ArrowDown', false, 0], ['Tab', false, 1], ['ArrowUp', false, 0], ['Tab', true, last], ['Tab', false, 0], ['ArrowUp', false, last],
    ] as const) {
      press(key, shift);
      expect(document.activeElement, `${key}${shift ? ' with Shift' : ''}`).toBe(entries[at]);
    }
    opener.focus();
    press('Tab', true);
    expect(document.activeElement).toBe(entries[last]);
    press('Escape');
    expect(document.activeElement).toBe(opener);
    expect(document.querySelector('[role=menu]')).toBeNull();
  });
});
