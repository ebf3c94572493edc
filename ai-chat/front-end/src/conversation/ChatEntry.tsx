import { MoreHorizontal, Pencil, Pin, PinOff, Trash2 } from 'lucide-react';
import type { Translate } from '../i18n';
import type { ChatSummary } from '../records';

// What the sidebar's entries do; each action-menu item closes the menu.
export interface ChatEntryActions {
  select: (chat: ChatSummary) => void;
  toggleMenu: (chat: ChatSummary) => void;
  rename: (chat: ChatSummary) => void;
  pin: (chat: ChatSummary) => void;
  remove: (chat: ChatSummary) => void;
}

// A chat of the conversation list, with its action menu.
export function ChatEntry({ chat, open, menuOpen, t, actions }: {
  chat: ChatSummary; open: boolean; menuOpen: boolean; t: Translate; actions: ChatEntryActions;
}) {
  const title = chat.title || t('newChat');
  return (
    <li className={open ? 'chat-entry current' : 'chat-entry'}>
      <button type="button" className="chat-select" title={title} aria-current={open ? 'page' : undefined} onClick={() => actions.select(chat)}>
        <span className="chat-title">{title}</span>
        {chat.busy ? <span className="busy-dot" aria-label={t('active')} /> : null}
      </button>
      <button type="button" className="icon-button chat-options" aria-label={`${t('chatActions')}: ${title}`} onClick={() => actions.toggleMenu(chat)}>
        {chat.pinned ? <Pin size={14} aria-hidden /> : <MoreHorizontal size={14} aria-hidden />}
      </button>
      {menuOpen ? (
        <div className="action-menu" role="menu">
          <button type="button" role="menuitem" onClick={() => actions.rename(chat)}>
            <Pencil size={14} aria-hidden /> {t('rename')}
          </button>
          <button type="button" role="menuitem" onClick={() => actions.pin(chat)}>
            {chat.pinned ? <PinOff size={14} aria-hidden /> : <Pin size={14} aria-hidden />} {t(chat.pinned ? 'unpin' : 'pin')}
          </button>
          <button type="button" role="menuitem" className="danger" disabled={chat.busy} onClick={() => actions.remove(chat)}>
            <Trash2 size={14} aria-hidden /> {t('deleteChat')}
          </button>
        </div>
      ) : null}
    </li>
  );
}
