import type { RefObject, UIEvent } from 'react';
import type { Translate } from '../i18n';
import { MessageView, type MessageActions } from './MessageView';
import type { Conversation } from './useOpenConversation';

// The messages area: the open conversation's messages, or the welcome panel.
export function MessageList({ t, conversation, loading, hasConnection, area, column, onScroll, onOlder, onConnect, actions }: {
  t: Translate;
  conversation: Conversation | null;
  loading: boolean;
  hasConnection: boolean;
  area: RefObject<HTMLDivElement | null>;
  column: (node: HTMLDivElement | null) => void;
  onScroll: (event: UIEvent<HTMLDivElement>) => void;
  onOlder: () => void;
  onConnect: () => void;
  actions: MessageActions;
}) {
  return (
    <div className="messages" ref={area} onScroll={onScroll}>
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
          <p className="muted">{loading ? t('ui.loading') : t('welcomeHint')}</p>
          {!hasConnection ? (
            <button type="button" className="primary" onClick={onConnect}>
              {t('newConnection')}
            </button>
          ) : null}
        </div>
      )}
    </div>
  );
}
