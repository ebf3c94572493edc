import { useCallback, useEffect, useRef, useState, type RefObject, type SetStateAction } from 'react';
import { invokeChat } from '../bridge';
import { isTerminal, storedDraft } from '../helpers';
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

// The composer's draft, saved as it is typed, and the sending of it. What is entered goes to an
// outbox whose messages are sent one by one, each once the answer before it has ended: typing goes
// on while an answer comes, and the chat keeps everything unsent as its draft.
export function useComposer({ conversationId, conversationRef, setConversation, setChats, merge, stick, scrollToEnd, busy, bindingChanged, setError, fail }: ComposerOptions) {
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const sendingRef = useRef(false);
  const draftRef = useLatest(draft);
  const [outbox, setOutboxShown] = useState<string[]>([]);
  const outboxRef = useRef<string[]>([]);
  const setOutbox = useCallback((next: string[]) => {
    outboxRef.current = next;
    setOutboxShown(next);
  }, []);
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
            if (conversationRef.current?.chat.id === id) save(id, storedDraft(outboxRef.current, draftRef.current)).catch(() => undefined);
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
    if (open) await saveDraft(open.chat.id, storedDraft(outboxRef.current, draftRef.current));
  }, [conversationRef, draftRef, saveDraft]);

  // Empties the draft at once, for a conversation that is closed without a save.
  const clearDraft = useCallback(() => {
    setDraft('');
    draftRef.current = '';
    setOutbox([]);
  }, [draftRef, setOutbox]);

  // The outbox belongs to the open conversation; leaving it has stored what waited in its draft.
  useEffect(() => setOutbox([]), [conversationId, setOutbox]);

  // A wish for the keys, made when an action starts and taken after the render that opens the text
  // area again (it is closed while a conversation loads). A focus the user moves elsewhere meanwhile
  // cancels it.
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
    draftRef.current = text;
    if (autosave.current) clearTimeout(autosave.current);
    autosave.current = null;
    const open = conversationRef.current;
    if (open) {
      const id = open.chat.id;
      autosave.current = setTimeout(() => {
        autosave.current = null;
        saveDraft(id, storedDraft(outboxRef.current, text)).catch(fail);
      }, 300);
    }
  }

  // Enter or the send button: the typed text leaves the text area for the outbox, which sends it
  // now or once the running answer has ended.
  function submit() {
    const open = conversationRef.current;
    if (!open || bindingChanged) return;
    const text = draftRef.current;
    if (text.trim() === '' && open.attachments.length === 0) return;
    setOutbox([...outboxRef.current, text]);
    changeDraft('');
  }

  // A waiting message taken back into the text area, before what is typed there.
  function takeBack(index: number) {
    const waiting = outboxRef.current;
    const first = sendingRef.current ? 1 : 0;
    if (index + first >= waiting.length) return;
    const text = waiting[index + first];
    setOutbox(waiting.filter((_, i) => i !== index + first));
    changeDraft(storedDraft([text], draftRef.current));
    focus();
  }

  // Sends the outbox's first message. The draft is stored first with everything unsent, so a send
  // that fails loses nothing; a send refused puts every waiting message back into the text area.
  const sendFirst = useCallback(async () => {
    const open = conversationRef.current;
    const text = outboxRef.current[0];
    if (!open || text === undefined || sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    setError('');
    const here = () => conversationRef.current?.chat.id === open.chat.id;
    try {
      await flushDraft();
      const reply = await invokeChat<SendReply>({ op: 'send', chat_id: open.chat.id, text });
      const messages = merge(reply.detail.messages);
      const running = messages.some((m) => !isTerminal(m.status));
      if (here()) {
        setOutbox(outboxRef.current.slice(1));
        setConversation({ chat: { ...reply.detail.chat, busy: running }, messages, has_older: reply.detail.has_older, attachments: reply.detail.attachments });
        // The history emptied the chat's draft as it took the message: what is still unsent goes back.
        const left = storedDraft(outboxRef.current, draftRef.current);
        if (left !== '') saveDraft(open.chat.id, left).catch(fail);
      }
      setChats(reply.chats.map((chat) => (chat.id === open.chat.id ? { ...chat, busy: running } : chat)));
      stick.current = true;
      nextFrame(scrollToEnd);
    } catch (failure) {
      if (here()) {
        const back = storedDraft(outboxRef.current, draftRef.current);
        setOutbox([]);
        setDraft(back);
        draftRef.current = back;
      }
      fail(failure);
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  }, [conversationRef, draftRef, fail, flushDraft, merge, saveDraft, scrollToEnd, setChats, setConversation, setError, setOutbox, stick]);

  // The outbox is sent one message at a time, each once the open conversation is free again.
  useEffect(() => {
    if (outbox.length && !busy && !bindingChanged && !sending) void sendFirst();
  }, [outbox, busy, bindingChanged, sending, sendFirst]);

  // The final state of a stopped answer arrives by chat:event.
  function stop(chatId: string) {
    invokeChat({ op: 'stop', chat_id: chatId }).catch(fail);
  }

  // What waits for the running answer: the outbox less the message on its way.
  const waiting = outbox.slice(sending ? 1 : 0);

  return { draft, draftRef, setDraft, sending, waiting, textArea, flushDraft, clearDraft, focus, changeDraft, submit, takeBack, stop };
}
