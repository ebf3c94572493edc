import type { RefObject, SetStateAction } from 'react';
import { invokeChat } from '../bridge';
import type { ChatSummary } from '../records';
import type { Confirmation } from './useDialogs';
import type { Conversation } from './useOpenConversation';

export interface ConfirmOptions {
  conversationRef: RefObject<Conversation | null>;
  setConversation: (conversation: Conversation | null) => void;
  clearDraft: () => void;
  setChats: (chats: SetStateAction<ChatSummary[]>) => void;
  selectChat: (id: string) => Promise<void>;
  newChat: () => Promise<void>;
  closeApp: () => Promise<void>;
  setConfirmation: (confirmation: Confirmation | null) => void;
  fail: (failure: unknown) => void;
}

// What the confirmed button of each confirmation does. The dialog closes after it, failed or not;
// only a quit that succeeds leaves it shown until the window goes.
export function useConfirm({ conversationRef, setConversation, clearDraft, setChats, selectChat, newChat, closeApp, setConfirmation, fail }: ConfirmOptions) {
  // Closed at once, refs with the state, so that what follows neither saves its draft nor reuses it.
  function closeConversation() {
    setConversation(null);
    conversationRef.current = null;
    clearDraft();
  }

  return async function confirm(current: Confirmation) {
    try {
      if (current.type === 'quit') {
        await closeApp();
        return;
      }
      if (current.type === 'delete') {
        const chats = await invokeChat<ChatSummary[]>({ op: 'delete_chat', chat_id: current.chat.id });
        setChats(chats);
        if (conversationRef.current?.chat.id === current.chat.id) {
          closeConversation();
          if (chats.length) await selectChat(chats[0].id);
          else await newChat();
        }
      } else if (current.type === 'clear') {
        await invokeChat({ op: 'clear_history' });
        setChats([]);
        closeConversation();
        await newChat();
      } else if (current.type === 'copy') {
        const open = conversationRef.current;
        if (open) {
          const chat = await invokeChat<ChatSummary>({ op: 'clone_chat', chat_id: open.chat.id });
          setChats((chats) => [chat, ...chats]);
          await selectChat(chat.id);
        }
      } else if (current.type === 'external') {
        await invokeChat({ op: 'open_link', url: current.url });
      }
    } catch (failure) {
      fail(failure);
      // A failed quit closes its dialog too; a successful one waits for the window to go.
      if (current.type === 'quit') setConfirmation(null);
    } finally {
      if (current.type !== 'quit') setConfirmation(null);
    }
  };
}
