import { useRef } from 'react';
import { Clock, MoreHorizontal, Pencil, Pin, PinOff, Trash2 } from 'lucide-react';
import type { Translate } from '../i18n';
import type { ChatSummary } from '../records';
import { menuKeys } from './menuKeys';

// What the sidebar's entries do; each action-menu item closes the menu.
export interface ChatEntryActions {
  select: (chat: ChatSummary) => void;
  toggleMenu: (chat: ChatSummary) => void;
  rename: (chat: ChatSummary) => void;
  pin: (chat: ChatSummary) => void;
  remove: (chat: ChatSummary) => void;
}

// A chat of the conversation list, with its action menu; `server` names the chat's server when the
// list holds chats of more than one; `waiting` marks a chat with messages still to send, held back
// by a Stop or not.
export function ChatEntry({ chat, server, waiting, open, menuOpen, t, actions }: {
  chat: ChatSummary; server?: string; waiting?: 'waiting' | 'held'; open: boolean; menuOpen: boolean; t: Translate; actions: ChatEntryActions;
}) {
  const title = chat.title || t('newChat');
  // The menu closes with its choice: the keys go back to the button that opened it, and a dialog
  // the choice opens gives them back there.
  const options = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const choose = (action: (chat: ChatSummary) => void) => () => {
    options.current?.focus();
    action(chat);
  };
  return (
    <li className={open ? 'chat-entry current' : 'chat-entry'} onKeyDown={menuOpen ? (event) => menuKeys(event, menu.current, options.current) : undefined}>
      <button type="button" className="chat-select" title={server ? `${title} · ${server}` : title} aria-current={open ? 'page' : undefined} onClick={() => actions.select(chat)}>
        <span className="chat-text">
          <span className="chat-title">{title}</span>
          {server ? <span className="chat-server">{server}</span> : null}
        </span>
        {waiting ? (
          <span className={`waiting-mark ${waiting}`} role="img" aria-label={t(waiting === 'held' ? 'heldMark' : 'waitingMark')}>
            <Clock size={13} aria-hidden />
          </span>
        ) : null}
        {chat.busy ? <span className="busy-dot" role="img" aria-label={t('active')} /> : null}
      </button>
      <button type="button" ref={options} className="icon-button chat-options" aria-label={`${t('chatActions')}: ${title}`} title={t('chatActions')} onClick={() => actions.toggleMenu(chat)}>
        {chat.pinned ? <Pin size={14} aria-hidden /> : <MoreHorizontal size={14} aria-hidden />}
      </button>
      {menuOpen ? (
        <div className="action-menu" role="menu" ref={menu}>
          <button type="button" role="menuitem" onClick={choose(actions.rename)}>
            <Pencil size={14} aria-hidden /> {t('rename')}
          </button>
          <button type="button" role="menuitem" onClick={choose(actions.pin)}>
            {chat.pinned ? <PinOff size={14} aria-hidden /> : <Pin size={14} aria-hidden />} {t(chat.pinned ? 'unpin' : 'pin')}
          </button>
          <button type="button" role="menuitem" className="danger" disabled={chat.busy} onClick={choose(actions.remove)}>
            <Trash2 size={14} aria-hidden /> {t('deleteChat')}
          </button>
        </div>
      ) : null}
    </li>
  );
}
