import { useCallback, useEffect, useRef, useState, type RefObject, type SetStateAction } from 'react';
import { invokeChat } from '../bridge';
import { isTerminal } from '../helpers';
import type { ChatMessage, ChatSummary, Detail } from '../records';
import { nextFrame } from './useAnswerStream';
import { useLatest } from './useLatest';
import type { Conversation } from './useOpenConversation';

interface SendReply { message_id: string; detail: Detail; chats: ChatSummary[] }

// A draft save the history refused is made again after this pause.
const DRAFT_RETRY_MS = 3000;

export interface ComposerOptions {
  conversationId: string | undefined;
  conversationRef: RefObject<Conversation | null>;
  setConversation: (conversation: Conversation | null) => void;
  setChats: (chats: SetStateAction<ChatSummary[]>) => void;
  merge: (messages: readonly ChatMessage[]) => ChatMessage[];
  stick: RefObject<boolean>;
  scrollToEnd: () => void;
  busy: boolean;
  bindingChanged: boolean;
  setError: (code: string) => void;
  fail: (failure: unknown) => void;
}

// The composer's draft, saved as it is typed, and the sending of it.
export function useComposer({ conversationId, conversationRef, setConversation, setChats, merge, stick, scrollToEnd, busy, bindingChanged, setError, fail }: ComposerOptions) {
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const draftRef = useLatest(draft);
  const autosave = useRef<ReturnType<typeof setTimeout> | null>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);

  // Stores the text as the chat's draft. A save the history refuses (another program holds it, a
  // full disk) is made again after a pause with the text the composer has then, so that typed text
  // is kept as soon as the history takes it, whatever refused it meanwhile.
  const saveDraft = useCallback(
    async function save(id: string, text: string): Promise<void> {
      try {
        await invokeChat({ op: 'edit_chat', chat_id: id, action: 'draft', value: text });
      } catch (failure) {
        if (!autosave.current) {
          autosave.current = setTimeout(() => {
            autosave.current = null;
            if (conversationRef.current?.chat.id === id) save(id, draftRef.current).catch(() => undefined);
          }, DRAFT_RETRY_MS);
        }
        throw failure;
      }
    },
    [conversationRef, draftRef],
  );

  // Saves the draft now, in place of a pending autosave: before anything that changes the open
  // conversation or ends the program.
  const flushDraft = useCallback(async () => {
    if (autosave.current) clearTimeout(autosave.current);
    autosave.current = null;
    const open = conversationRef.current;
    if (open) await saveDraft(open.chat.id, draftRef.current);
  }, [conversationRef, draftRef, saveDraft]);

  // Empties the draft at once, for a conversation that is closed without a save.
  const clearDraft = useCallback(() => {
    setDraft('');
    draftRef.current = '';
  }, [draftRef]);

  // A wish for the keys, made when an action starts and taken after the render that opens the text
  // area again (it is closed while a conversation loads, a send runs or an answer streams). A focus
  // the user moves elsewhere meanwhile cancels it.
  const focusWanted = useRef(false);
  const focus = useCallback(() => {
    focusWanted.current = true;
  }, []);
  useEffect(() => {
    const moved = (event: FocusEvent) => {
      if (event.target !== textArea.current) focusWanted.current = false;
    };
    document.addEventListener('focusin', moved);
    return () => document.removeEventListener('focusin', moved);
  }, []);
  // Whether the text area held the keys at the last render that left it open: closed, it loses them,
  // and they come back when it opens again.
  const heldKeys = useRef(false);
  useEffect(() => {
    const area = textArea.current;
    if (!area) return;
    if (area.disabled) {
      if (heldKeys.current) focus();
      heldKeys.current = false;
      return;
    }
    if (focusWanted.current) {
      focusWanted.current = false;
      area.focus();
    }
    heldKeys.current = document.activeElement === area;
  });

  // The text area follows its content between 46 and 180 px.
  useEffect(() => {
    const area = textArea.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(180, Math.max(46, area.scrollHeight))}px`;
  }, [draft, conversationId]);

  function changeDraft(text: string) {
    setDraft(text);
    if (autosave.current) clearTimeout(autosave.current);
    autosave.current = null;
    const open = conversationRef.current;
    if (open) {
      const id = open.chat.id;
      autosave.current = setTimeout(() => {
        autosave.current = null;
        saveDraft(id, text).catch(fail);
      }, 300);
    }
  }

  async function send() {
    const open = conversationRef.current;
    if (!open || busy || bindingChanged || sending) return;
    setSending(true);
    setError('');
    focus();
    try {
      await flushDraft();
      const reply = await invokeChat<SendReply>({ op: 'send', chat_id: open.chat.id, text: draftRef.current });
      const messages = merge(reply.detail.messages);
      const running = messages.some((m) => !isTerminal(m.status));
      if (conversationRef.current?.chat.id === open.chat.id) {
        setConversation({ chat: { ...reply.detail.chat, busy: running }, messages, has_older: reply.detail.has_older, attachments: reply.detail.attachments });
        setDraft('');
      }
      setChats(reply.chats.map((chat) => (chat.id === open.chat.id ? { ...chat, busy: running } : chat)));
      stick.current = true;
      nextFrame(scrollToEnd);
    } catch (failure) {
      fail(failure);
    } finally {
      setSending(false);
    }
  }

  // The final state of a stopped answer arrives by chat:event.
  function stop(chatId: string) {
    invokeChat({ op: 'stop', chat_id: chatId }).catch(fail);
  }

  return { draft, draftRef, setDraft, sending, textArea, flushDraft, clearDraft, focus, changeDraft, send, stop };
}
