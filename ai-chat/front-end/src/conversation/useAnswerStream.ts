import { useCallback, useMemo, useRef, type SetStateAction, type UIEvent } from 'react';
import { isTerminal, mergeLive, rememberLive, type LiveCache } from '../helpers';
import type { ChatMessage, ChatSummary } from '../records';
import type { Conversation } from './useOpenConversation';

// How long after the reader's input a scroll counts as the reader's: a smooth scroll by wheel or
// key runs on for a while after it.
const READER_SCROLL_MS = 800;

export function nextFrame(action: () => void) {
  requestAnimationFrame(() => action());
}

// Answers streamed in by chat:event, and the messages area that follows them while held at its end.
export function useAnswerStream(
  setChats: (chats: SetStateAction<ChatSummary[]>) => void,
  changeOpen: (chatId: string, change: (open: Conversation) => Conversation) => void,
  // Told of every answer that failed: the server may have gone away.
  onFailed: () => void,
) {
  // The newest version of each streamed message: a reply older than the last event never shows less.
  const live = useRef<LiveCache>(new Map());
  const stick = useRef(true);
  const messagesArea = useRef<HTMLDivElement | null>(null);

  const scrollToEnd = useCallback(() => {
    const area = messagesArea.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, []);

  // Answers render after the messages are shown (their module loads on demand, and code or tables
  // grow them), and the area itself changes size with the window and the notes above the composer:
  // a conversation held at its end stays there whatever changes size.
  const growth = useRef<ResizeObserver | null>(null);
  const column = useRef<HTMLDivElement | null>(null);
  const observer = useCallback(() => {
    if (!growth.current && typeof ResizeObserver !== 'undefined') {
      growth.current = new ResizeObserver(() => {
        if (stick.current) scrollToEnd();
      });
    }
    return growth.current;
  }, [scrollToEnd]);
  // A callback ref per watched element: it keeps the node and moves the observer with it.
  const [areaRef, columnRef] = useMemo(
    () =>
      [messagesArea, column].map((held) => (node: HTMLDivElement | null) => {
        if (held.current) observer()?.unobserve(held.current);
        held.current = node;
        if (node) observer()?.observe(node);
      }),
    [observer],
  );

  // Only the reader lets go of the end, by scrolling: a scroll that follows the reader's wheel,
  // touch, keys or pointer in the area. The page's own scrolls to the end, and those the browser
  // makes as the content changes size, arrive as the same events and change nothing.
  const readerInput = useRef(Number.NEGATIVE_INFINITY);
  const pressed = useRef(false);
  const noteInput = useCallback(() => {
    readerInput.current = performance.now();
  }, []);
  const onPointerDown = useCallback(() => {
    noteInput();
    pressed.current = true;
    const release = () => {
      pressed.current = false;
      noteInput();
      window.removeEventListener('pointerup', release);
      window.removeEventListener('pointercancel', release);
    };
    window.addEventListener('pointerup', release);
    window.addEventListener('pointercancel', release);
  }, [noteInput]);
  const onScroll = useCallback((event: UIEvent<HTMLDivElement>) => {
    if (!pressed.current && performance.now() - readerInput.current > READER_SCROLL_MS) return;
    const area = event.currentTarget;
    stick.current = area.scrollHeight - area.scrollTop - area.clientHeight < 110;
  }, []);
  const areaEvents = { onScroll, onWheel: noteInput, onTouchMove: noteInput, onKeyDown: noteInput, onPointerDown };

  const merge = useCallback((messages: readonly ChatMessage[]) => mergeLive(messages, live.current), []);

  const onChatEvent = useCallback(
    (payload: unknown) => {
      const event = payload as { type?: string; message?: ChatMessage } | null;
      if (!event || event.type !== 'message' || !event.message) return;
      const message = event.message;
      live.current = rememberLive(live.current, message);
      const running = !isTerminal(message.status);
      if (message.status === 'failed') onFailed();
      setChats((chats) => chats.map((chat) => (chat.id === message.chat_id ? { ...chat, busy: running } : chat)));
      changeOpen(message.chat_id, (open) => {
        const index = open.messages.findIndex((m) => m.id === message.id);
        const messages = index < 0 ? [...open.messages, message] : open.messages.map((m, i) => (i === index ? message : m));
        return { ...open, messages, chat: { ...open.chat, busy: running } };
      });
      if (stick.current) nextFrame(scrollToEnd);
    },
    [changeOpen, onFailed, scrollToEnd, setChats],
  );

  return { stick, areaRef, columnRef, areaEvents, scrollToEnd, merge, onChatEvent };
}
