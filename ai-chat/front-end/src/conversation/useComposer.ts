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
  // The chat list, whose busy flags say when a chat that is not shown has ended its answer.
  chats: readonly ChatSummary[];
  connectionId: string | null;
  setChats: (chats: SetStateAction<ChatSummary[]>) => void;
  merge: (messages: readonly ChatMessage[]) => ChatMessage[];
  stick: RefObject<boolean>;
  scrollToEnd: () => void;
  busy: boolean;
  bindingChanged: boolean;
  setError: (code: string) => void;
  fail: (failure: unknown) => void;
}

// A chat's messages waiting to be sent, each once the answer before it has ended; `held` after a
// plain Stop, until the person sends them; and, while the chat is not shown, the text typed in it.
export interface Outbox { messages: string[]; held: boolean; typed: string }
export type Outboxes = ReadonlyMap<string, Outbox>;

// The composer's draft, saved as it is typed, and the sending of it. What is entered goes to its
// chat's outbox, whose messages are sent one by one as that chat's answers end, whichever chat is
// shown: typing goes on while an answer comes, and each chat keeps everything unsent as its draft.
export function useComposer({ conversationId, conversationRef, setConversation, chats, connectionId, setChats, merge, stick, scrollToEnd, busy, bindingChanged, setError, fail }: ComposerOptions) {
  const [draft, setDraft] = useState('');
  const draftRef = useLatest(draft);
  const [outboxes, setOutboxesShown] = useState<Outboxes>(new Map());
  const outboxesRef = useRef<Map<string, Outbox>>(new Map());
  const changeOutbox = useCallback((id: string, change: (outbox: Outbox) => Outbox | null) => {
    const next = new Map(outboxesRef.current);
    const changed = change(next.get(id) ?? { messages: [], held: false, typed: '' });
    if (changed && changed.messages.length) next.set(id, changed);
    else next.delete(id);
    outboxesRef.current = next;
    setOutboxesShown(next);
  }, []);
  const waitingIn = useCallback((id: string) => outboxesRef.current.get(id)?.messages ?? [], []);
  // The chats whose first waiting message is on its way.
  const [sendingChats, setSendingChats] = useState<ReadonlySet<string>>(new Set());
  const sendingRef = useRef<Set<string>>(new Set());
  const markSending = useCallback((id: string, on: boolean) => {
    const next = new Set(sendingRef.current);
    if (on) next.add(id);
    else next.delete(id);
    sendingRef.current = next;
    setSendingChats(next);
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
            if (conversationRef.current?.chat.id === id) save(id, storedDraft(waitingIn(id), draftRef.current)).catch(() => undefined);
          }, DRAFT_RETRY_MS);
        }
        throw failure;
      }
    },
    [conversationRef, draftRef, waitingIn],
  );

  // Saves the draft now, in place of a pending autosave: before anything that changes the open
  // conversation or ends the program.
  const flushDraft = useCallback(async () => {
    if (autosave.current) clearTimeout(autosave.current);
    autosave.current = null;
    const open = conversationRef.current;
    if (open) await saveDraft(open.chat.id, storedDraft(waitingIn(open.chat.id), draftRef.current));
  }, [conversationRef, draftRef, saveDraft, waitingIn]);

  // The text area of a chat being opened: what was typed there while messages wait (its stored draft
  // holds those too), else its stored draft.
  const openDraft = useCallback(
    (id: string, stored: string) => {
      const text = outboxesRef.current.get(id)?.typed ?? stored;
      setDraft(text);
      draftRef.current = text;
    },
    [draftRef],
  );

  // Empties the draft at once, for a conversation that is closed without a save.
  const clearDraft = useCallback(() => {
    setDraft('');
    draftRef.current = '';
    const open = conversationRef.current;
    if (open) changeOutbox(open.chat.id, () => null);
  }, [changeOutbox, conversationRef, draftRef]);

  // A chat deleted, or the history cleared, takes its waiting messages with it.
  useEffect(() => {
    const listed = new Set(chats.map((chat) => chat.id));
    for (const id of outboxesRef.current.keys()) {
      if (!listed.has(id) && id !== conversationRef.current?.chat.id) changeOutbox(id, () => null);
    }
  }, [chats, changeOutbox, conversationRef]);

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
      if (outboxesRef.current.has(id)) changeOutbox(id, (outbox) => ({ ...outbox, typed: text }));
      autosave.current = setTimeout(() => {
        autosave.current = null;
        saveDraft(id, storedDraft(waitingIn(id), text)).catch(fail);
      }, 300);
    }
  }

  // Enter or the send button: the typed text leaves the text area for the chat's outbox, which sends
  // it now or once the running answer has ended. Sending lets go of messages a Stop held back.
  function submit() {
    const open = conversationRef.current;
    if (!open || bindingChanged) return;
    const text = draftRef.current;
    if (text.trim() === '' && open.attachments.length === 0) return;
    changeOutbox(open.chat.id, (outbox) => ({ messages: [...outbox.messages, text], held: false, typed: '' }));
    changeDraft('');
  }

  // Where a chat's waiting messages start in its outbox: past the one on its way.
  const firstWaiting = (id: string) => (sendingRef.current.has(id) ? 1 : 0);

  // A waiting message taken back into the text area, before what is typed there.
  function takeBack(index: number) {
    const open = conversationRef.current;
    if (!open) return;
    const id = open.chat.id;
    const waiting = waitingIn(id);
    const at = index + firstWaiting(id);
    if (at >= waiting.length) return;
    const text = waiting[at];
    const typed = storedDraft([text], draftRef.current);
    changeOutbox(id, (outbox) => ({ ...outbox, messages: outbox.messages.filter((_, i) => i !== at), typed }));
    changeDraft(typed);
    focus();
  }

  // Messages a Stop held back, sent as they are.
  function sendHeld() {
    const open = conversationRef.current;
    if (open) changeOutbox(open.chat.id, (outbox) => ({ ...outbox, held: false }));
  }

  // Sends the first waiting message of a chat. The draft of the open chat is stored first with
  // everything unsent, so a send that fails loses nothing (a chat that is not shown stored it as it
  // was left); a send refused puts every waiting message back into the chat's draft.
  const sendFirst = useCallback(
    async (id: string) => {
      const text = waitingIn(id)[0];
      if (text === undefined || sendingRef.current.has(id)) return;
      markSending(id, true);
      const here = () => conversationRef.current?.chat.id === id;
      if (here()) setError('');
      try {
        if (here()) await flushDraft();
        const reply = await invokeChat<SendReply>({ op: 'send', chat_id: id, text });
        const messages = merge(reply.detail.messages);
        const running = messages.some((m) => !isTerminal(m.status));
        const typed = outboxesRef.current.get(id)?.typed ?? '';
        changeOutbox(id, (outbox) => ({ ...outbox, messages: outbox.messages.slice(1) }));
        const shown = here();
        if (shown) setConversation({ chat: { ...reply.detail.chat, busy: running }, messages, has_older: reply.detail.has_older, attachments: reply.detail.attachments });
        // The history emptied the chat's draft as it took the message: what is still unsent goes back.
        const left = storedDraft(waitingIn(id), shown ? draftRef.current : typed);
        if (left !== '') saveDraft(id, left).catch(fail);
        setChats(reply.chats.map((chat) => (chat.id === id ? { ...chat, busy: running } : chat)));
        if (shown) {
          stick.current = true;
          nextFrame(scrollToEnd);
        }
      } catch (failure) {
        const outbox = outboxesRef.current.get(id);
        const back = storedDraft(outbox?.messages ?? [], here() ? draftRef.current : (outbox?.typed ?? ''));
        changeOutbox(id, () => null);
        if (here()) {
          setDraft(back);
          draftRef.current = back;
        } else {
          saveDraft(id, back).catch(() => undefined);
        }
        fail(failure);
      } finally {
        markSending(id, false);
      }
    },
    [changeOutbox, conversationRef, draftRef, fail, flushDraft, markSending, merge, saveDraft, scrollToEnd, setChats, setConversation, setError, stick, waitingIn],
  );

  // Each chat's outbox is sent one message at a time, each once that chat is free again: the open
  // one by its conversation, the others by the chat list.
  useEffect(() => {
    for (const [id, outbox] of outboxes) {
      if (outbox.held || sendingChats.has(id)) continue;
      if (id === conversationId) {
        if (!busy && !bindingChanged) void sendFirst(id);
        continue;
      }
      const listed = chats.find((chat) => chat.id === id);
      if (listed && !listed.busy && listed.connection_id === connectionId) void sendFirst(id);
    }
  }, [outboxes, sendingChats, conversationId, busy, bindingChanged, chats, connectionId, sendFirst]);

  // The final state of a stopped answer arrives by chat:event. A plain Stop holds back what waits,
  // to be sent or edited; "Stop the answer and send" lets it go as the answer ends.
  function stop(chatId: string, send = false) {
    if (outboxesRef.current.has(chatId)) changeOutbox(chatId, (outbox) => ({ ...outbox, held: !send }));
    invokeChat({ op: 'stop', chat_id: chatId }).catch(fail);
  }

  const open = conversationId ? outboxes.get(conversationId) : undefined;
  const sending = !!conversationId && sendingChats.has(conversationId);
  // What waits in the open chat: its outbox less the message on its way.
  const waiting = open ? open.messages.slice(sending ? 1 : 0) : [];
  const held = !!open?.held;

  return { draft, draftRef, openDraft, sending, waiting, held, outboxes, textArea, flushDraft, clearDraft, focus, changeDraft, submit, takeBack, sendHeld, stop };
}
