import { useCallback, useRef, type SetStateAction, type UIEvent } from 'react';
import { isTerminal, mergeLive, rememberLive, type LiveCache } from '../helpers';
import type { ChatMessage, ChatSummary } from '../records';
import type { Conversation } from './useOpenConversation';

export function nextFrame(action: () => void) {
  requestAnimationFrame(() => action());
}

// Answers streamed in by chat:event, and the messages area that follows them while held at its end.
export function useAnswerStream(
  setChats: (chats: SetStateAction<ChatSummary[]>) => void,
  changeOpen: (chatId: string, change: (open: Conversation) => Conversation) => void,
) {
  // The newest version of each streamed message: a reply older than the last event never shows less.
  const live = useRef<LiveCache>(new Map());
  const stick = useRef(true);
  const messagesArea = useRef<HTMLDivElement>(null);

  const scrollToEnd = useCallback(() => {
    const area = messagesArea.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, []);

  // Answers render after the messages are shown (their module loads on demand, and code or tables
  // grow them): a conversation held at its end stays there as its content grows.
  const growth = useRef<ResizeObserver | null>(null);
  const columnRef = useCallback(
    (node: HTMLDivElement | null) => {
      growth.current?.disconnect();
      growth.current = null;
      if (!node || typeof ResizeObserver === 'undefined') return;
      growth.current = new ResizeObserver(() => {
        if (stick.current) scrollToEnd();
      });
      growth.current.observe(node);
    },
    [scrollToEnd],
  );

  const onScroll = useCallback((event: UIEvent<HTMLDivElement>) => {
    const area = event.currentTarget;
    stick.current = area.scrollHeight - area.scrollTop - area.clientHeight < 110;
  }, []);

  const merge = useCallback((messages: readonly ChatMessage[]) => mergeLive(messages, live.current), []);

  const onChatEvent = useCallback(
    (payload: unknown) => {
      const event = payload as { type?: string; message?: ChatMessage } | null;
      if (!event || event.type !== 'message' || !event.message) return;
      const message = event.message;
      live.current = rememberLive(live.current, message);
      const running = !isTerminal(message.status);
      setChats((chats) => chats.map((chat) => (chat.id === message.chat_id ? { ...chat, busy: running } : chat)));
      changeOpen(message.chat_id, (open) => {
        const index = open.messages.findIndex((m) => m.id === message.id);
        const messages = index < 0 ? [...open.messages, message] : open.messages.map((m, i) => (i === index ? message : m));
        return { ...open, messages, chat: { ...open.chat, busy: running } };
      });
      if (stick.current) nextFrame(scrollToEnd);
    },
    [changeOpen, scrollToEnd, setChats],
  );

  return { stick, messagesArea, columnRef, onScroll, scrollToEnd, merge, onChatEvent };
}
