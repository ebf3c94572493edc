import type { DOMAttributes } from 'react';
import { modelLabel } from '../helpers';
import { contextText, modelContext, type Translate } from '../i18n';
import type { ChatMessage, ModelEntry } from '../records';
import { MessageView, type MessageActions } from './MessageView';
import type { Conversation } from './useOpenConversation';

// The messages area: the open conversation's messages, or the welcome panel.
export function MessageList({ t, conversation, models, loading, hasConnection, noModel, area, column, areaEvents, onOlder, onConnect, onLocalAi, actions }: {
  t: Translate;
  conversation: Conversation | null;
  models: readonly ModelEntry[];
  loading: boolean;
  hasConnection: boolean;
  // The server answers and has no model: nothing to start a conversation with yet.
  noModel: boolean;
  area: (node: HTMLDivElement | null) => void;
  column: (node: HTMLDivElement | null) => void;
  areaEvents: DOMAttributes<HTMLDivElement>;
  onOlder: () => void;
  onConnect: () => void;
  onLocalAi: () => void;
  actions: MessageActions;
}) {
  return (
    // A tab stop of its own: the keys scroll the conversation.
    <div className="messages" ref={area} tabIndex={0} {...areaEvents}>
      {conversation && conversation.messages.length ? (
        <div className="column" ref={column}>
          {conversation.has_older ? (
            <button type="button" className="older" onClick={onOlder}>
              {t('older')}
            </button>
          ) : null}
          {conversation.messages.map((message, index) => (
            <MessageView key={message.id} message={message} chatId={conversation.chat.id} actions={actions}
              failure={failureOf(conversation, index, models, t, actions.chips.language)} />
          ))}
        </div>
      ) : (
        <div className="welcome">
          <img src="/icon.png" alt="" width={56} height={56} />
          <h2>{t('welcome')}</h2>
          <p className="muted">{loading ? t('ui.loading') : t(noModel ? 'welcomeNoModel' : 'welcomeHint')}</p>
          {/* Not before the stored state is read: the connection may be there, its key still asked for. */}
          {!hasConnection && !loading ? (
            <button type="button" className="primary" onClick={onConnect}>
              {t('newConnection')}
            </button>
          ) : null}
          {noModel && !loading ? (
            <button type="button" className="primary" onClick={onLocalAi}>
              {t('localAI')}
            </button>
          ) : null}
        </div>
      )}
    </div>
  );
}

// A failed answer's refusal as too large for its model, told by what it answered: the files of the
// message before it, that message alone when it opened the conversation, or the conversation.
function failureOf(conversation: Conversation, index: number, models: readonly ModelEntry[], t: Translate, language: string): string | null {
  const { messages } = conversation;
  const answer = messages[index];
  if (answer.status !== 'failed' || !answer.error) return null;
  let asked: ChatMessage | undefined;
  for (let i = index - 1; i >= 0 && !asked; i--) if (messages[i].role === 'user') asked = messages[i];
  const first = !conversation.has_older && messages.find((message) => message.role === 'user') === asked;
  const model = answer.model || conversation.chat.model;
  const context = modelContext(models.find((entry) => entry.id === model));
  return contextText(t, answer.error, { files: asked?.attachments ?? [], first, model: modelLabel(model), context, language });
}
