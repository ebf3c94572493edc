import { useCallback, useState } from 'react';
import { isTerminal } from '../helpers';
import type { AttachmentInfo, ChatMessage, ChatSummary, ModelEntry, Snapshot } from '../records';
import { useLatest } from './useLatest';

// The conversation open in the workspace: its chat, the loaded messages and the draft's attachments.
export interface Conversation { chat: ChatSummary; messages: ChatMessage[]; has_older: boolean; attachments: AttachmentInfo[] }

// The open conversation, and what follows from it and the connection.
export function useOpenConversation(snapshot: Snapshot) {
  const [conversation, setConversation] = useState<Conversation | null>(null);
  const conversationRef = useLatest(conversation);

  // A reply changes the conversation it was asked for, and nothing once another one is open.
  const changeOpen = useCallback((chatId: string, change: (open: Conversation) => Conversation) => {
    setConversation((open) => (open && open.chat.id === chatId ? change(open) : open));
  }, []);

  const models: ModelEntry[] = snapshot.discovery?.models ?? [];
  const currentModel = conversation ? models.find((model) => model.id === conversation.chat.model) : undefined;
  const busy = !!conversation && (conversation.chat.busy || conversation.messages.some((m) => !isTerminal(m.status)));
  const bindingChanged = !!conversation && conversation.chat.connection_id !== (snapshot.connection?.id ?? null);

  return { conversation, conversationRef, setConversation, changeOpen, models, currentModel, busy, bindingChanged };
}
