import { useCallback, useRef, useState, type RefObject, type SetStateAction } from 'react';
import { invokeChat } from '../bridge';
import { pickModel } from '../helpers';
import type { ChatMessage, ChatSummary, Detail, Snapshot } from '../records';
import type { SettingsTab } from '../settings/Settings';
import type { Conversation } from './useOpenConversation';

export interface ChatListOptions {
  snapshotRef: RefObject<Snapshot>;
  setChats: (chats: SetStateAction<ChatSummary[]>) => void;
  conversationRef: RefObject<Conversation | null>;
  setConversation: (conversation: Conversation | null) => void;
  changeOpen: (chatId: string, change: (open: Conversation) => Conversation) => void;
  draftRef: RefObject<string>;
  // Fills the text area of the chat being opened from its stored draft.
  openDraft: (chatId: string, stored: string) => void;
  flushDraft: () => Promise<void>;
  focus: () => void;
  merge: (messages: readonly ChatMessage[]) => ChatMessage[];
  stick: RefObject<boolean>;
  scrollToEnd: () => void;
  closeMenus: () => void;
  setActionMenu: (id: string | null) => void;
  openSettings: (tab: SettingsTab) => void;
  setError: (code: string) => void;
  fail: (failure: unknown) => void;
}

// The chat list: which conversation is open, new conversations, and edits of a chat.
export function useChatList(options: ChatListOptions) {
  const { snapshotRef, setChats, conversationRef, setConversation, changeOpen, draftRef, openDraft, flushDraft, focus } = options;
  const { merge, stick, scrollToEnd, closeMenus, setActionMenu, openSettings, setError, fail } = options;
  const [loading, setLoading] = useState(true);
  const selection = useRef(0);

  // The reply of an edit is the chat list; an open chat takes its new record and keeps the local draft.
  const applyChatList = useCallback(
    (chats: ChatSummary[], id: string) => {
      setChats(chats);
      const entry = chats.find((chat) => chat.id === id);
      if (entry) changeOpen(id, (open) => ({ ...open, chat: entry }));
    },
    [changeOpen, setChats],
  );

  const selectChat = useCallback(
    // `keys`: the selection wants the composer to take the keys; a new conversation has wished for
    // them already, and a focus the user moved since stays where it is.
    async (id: string, keys = true) => {
      setLoading(true);
      if (keys) focus();
      // Counted at the click: a draft saved slowly must not let an earlier click win.
      const counter = ++selection.current;
      try {
        await flushDraft();
        if (counter !== selection.current) return;
        closeMenus();
        setError('');
        setConversation(null);
        await invokeChat({ op: 'select_chat', chat_id: id });
        const detail = await invokeChat<Detail>({ op: 'detail', chat_id: id });
        if (counter !== selection.current) return;
        const messages = merge(detail.messages);
        setConversation({ chat: detail.chat, messages, has_older: detail.has_older, attachments: detail.attachments });
        openDraft(id, detail.chat.draft);
        stick.current = true;
        setTimeout(scrollToEnd, 0);
      } catch (failure) {
        fail(failure);
      } finally {
        // Only the last selection ends the loading: the composer stays closed until it has filled it in.
        if (counter === selection.current) setLoading(false);
      }
    },
    [closeMenus, fail, flushDraft, focus, merge, openDraft, scrollToEnd, setConversation, setError, stick],
  );

  // A conversation of the current connection that holds nothing yet: no message, no file, no draft
  // and no running turn. The open one is known here; an untitled one of the list is read first.
  const emptyChat = useCallback(
    async (connectionId: string): Promise<ChatSummary | null> => {
      const open = conversationRef.current;
      const holdsNothing = (chat: ChatSummary, messages: readonly unknown[], files: readonly unknown[], draft: string) =>
        chat.connection_id === connectionId && messages.length === 0 && files.length === 0 && draft === '' && !chat.busy;
      if (open && holdsNothing(open.chat, open.messages, open.attachments, draftRef.current)) return open.chat;
      const candidate = snapshotRef.current.chats.find(
        (chat) => chat.id !== open?.chat.id && chat.connection_id === connectionId && chat.title === '' && chat.draft === '' && !chat.busy,
      );
      if (!candidate) return null;
      // The list may still name a chat deleted a moment ago: one that cannot be read is none.
      const found = await invokeChat<Detail>({ op: 'detail', chat_id: candidate.id }).catch(() => null);
      return found && holdsNothing(found.chat, found.messages, found.attachments, found.chat.draft) ? found.chat : null;
    },
    [conversationRef, draftRef, snapshotRef],
  );

  const newChat = useCallback(async () => {
    setLoading(true);
    const selected = selection.current;
    try {
      const current = snapshotRef.current;
      if (!current.connection) {
        openSettings('ai');
        return;
      }
      focus();
      await flushDraft();
      const open = conversationRef.current;
      const found = current.discovery?.models ?? [];
      const preferred = current.preferences.preferred_model;
      // An empty conversation is taken again rather than joined by another one.
      const empty = await emptyChat(current.connection.id);
      if (empty) {
        if (preferred && preferred !== empty.model) {
          const chats = await invokeChat<ChatSummary[]>({
            op: 'edit_chat', chat_id: empty.id, action: 'model', value: pickModel(found, preferred),
          });
          applyChatList(chats, empty.id);
        }
        if (empty.id !== open?.chat.id) await selectChat(empty.id, false);
        return;
      }
      const chat = await invokeChat<ChatSummary>({ op: 'new_chat', model: pickModel(found, preferred, open?.chat.model) });
      setChats((chats) => [chat, ...chats.filter((c) => c.id !== chat.id)]);
      await selectChat(chat.id, false);
    } catch (failure) {
      fail(failure);
    } finally {
      // A selection made since ends the loading itself.
      if (selection.current === selected) setLoading(false);
    }
  }, [applyChatList, conversationRef, emptyChat, fail, flushDraft, focus, openSettings, selectChat, setChats, snapshotRef]);

  // A conversation opened before any model could be chosen takes the first one that appears (the
  // preferred one when it is usable), as a new conversation would.
  const adoptModel = useCallback(async () => {
    const open = conversationRef.current;
    const current = snapshotRef.current;
    if (!open || open.chat.model || open.chat.busy || open.chat.connection_id !== current.connection?.id) return;
    const model = pickModel(current.discovery?.models ?? [], current.preferences.preferred_model);
    if (!model) return;
    try {
      const chats = await invokeChat<ChatSummary[]>({ op: 'edit_chat', chat_id: open.chat.id, action: 'model', value: model });
      applyChatList(chats, open.chat.id);
    } catch (failure) {
      fail(failure);
    }
  }, [applyChatList, conversationRef, fail, snapshotRef]);

  const editChat = useCallback(
    async (chat: ChatSummary, action: string, value: string) => {
      setActionMenu(null);
      try {
        const chats = await invokeChat<ChatSummary[]>({ op: 'edit_chat', chat_id: chat.id, action, value });
        applyChatList(chats, chat.id);
      } catch (failure) {
        fail(failure);
      }
    },
    [applyChatList, fail, setActionMenu],
  );

  async function loadOlder() {
    const open = conversationRef.current;
    if (!open || !open.messages.length) return;
    try {
      const older = await invokeChat<Detail>({ op: 'detail', chat_id: open.chat.id, before: open.messages[0].ordinal });
      changeOpen(open.chat.id, (current) => ({ ...current, messages: [...merge(older.messages), ...current.messages], has_older: older.has_older }));
    } catch (failure) {
      fail(failure);
    }
  }

  // At start: the chat stored as selected, else the first; without chats, a new one when there is a connection.
  const openAtStart = useCallback(
    async (current: Snapshot) => {
      // A chat the user picked while the state was read is the one shown.
      if (selection.current !== 0) return;
      if (current.chats.length) {
        const chosen = current.chats.find((chat) => chat.id === current.selected_chat) ?? current.chats[0];
        await selectChat(chosen.id);
      } else if (current.connection) {
        const model = pickModel(current.discovery?.models ?? [], current.preferences.preferred_model);
        const chat = await invokeChat<ChatSummary>({ op: 'new_chat', model });
        setChats([chat]);
        await selectChat(chat.id);
      }
    },
    [selectChat, setChats],
  );

  // The start-up's end clears the loading, unless a selection made meanwhile clears it itself.
  const endStartUp = useCallback(() => {
    if (selection.current === 0) setLoading(false);
  }, []);

  return { loading, selectChat, newChat, editChat, adoptModel, loadOlder, openAtStart, endStartUp };
}
