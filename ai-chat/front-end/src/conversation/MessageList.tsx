import type { DOMAttributes } from 'react';
import type { Translate } from '../i18n';
import { MessageView, type MessageActions } from './MessageView';
import type { Conversation } from './useOpenConversation';

// The messages area: the open conversation's messages, or the welcome panel.
export function MessageList({ t, conversation, loading, hasConnection, noModel, area, column, areaEvents, onOlder, onConnect, onLocalAi, actions }: {
  t: Translate;
  conversation: Conversation | null;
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
          {conversation.messages.map((message) => (
            <MessageView key={message.id} message={message} chatId={conversation.chat.id} actions={actions} />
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
