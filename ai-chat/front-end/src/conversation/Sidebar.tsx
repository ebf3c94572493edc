import type { RefObject } from 'react';
import { PanelLeft, Plus, Search, Server, Settings as SettingsIcon, X } from 'lucide-react';
import { matchesSearch, serverName } from '../helpers';
import type { Translate } from '../i18n';
import type { ChatSummary, ConnectionInfo } from '../records';
import type { SettingsTab } from '../settings/Settings';
import type { Outboxes } from './useComposer';
import { ChatEntry, type ChatEntryActions } from './ChatEntry';

export interface SidebarProps {
  t: Translate;
  language: string;
  chats: ChatSummary[];
  openChatId: string | undefined;
  // Each chat's messages still to send.
  outboxes: Outboxes;
  actionMenu: string | null;
  loading: boolean;
  search: string | null;
  searchField: RefObject<HTMLInputElement | null>;
  connection: ConnectionInfo | null;
  connected: boolean;
  entries: ChatEntryActions;
  onToggle: () => void;
  onNewChat: () => void;
  onToggleSearch: () => void;
  onSearch: (text: string | null) => void;
  onSettings: (tab: SettingsTab) => void;
}

// The sidebar: new chat, the search, the conversation list (pinned first) and the way to the settings.
export function Sidebar(props: SidebarProps) {
  const { t, language, search, connection } = props;
  const listed = props.chats.filter((chat) => search === null || search === '' || matchesSearch(chat.title, search, language));
  // Once the chats come from more than one server, each entry names its own.
  const servers = new Set([...props.chats.map((chat) => chat.server_url ?? ''), ...(connection ? [connection.url] : [])]);
  const serverOf = (chat: ChatSummary) => (servers.size > 1 && chat.server_url ? serverName(chat.server_url) : undefined);
  const waitingOf = (chat: ChatSummary) => {
    const outbox = props.outboxes.get(chat.id);
    return outbox ? (outbox.held ? 'held' : 'waiting') : undefined;
  };
  const pinned = listed.filter((chat) => chat.pinned);
  const recent = listed.filter((chat) => !chat.pinned);
  const entry = (chat: ChatSummary) => (
    <ChatEntry key={chat.id} chat={chat} server={serverOf(chat)} waiting={waitingOf(chat)} open={props.openChatId === chat.id} menuOpen={props.actionMenu === chat.id} t={t} actions={props.entries} />
  );
  const section = (heading: string, chats: ChatSummary[]) =>
    chats.length ? (
      <section>
        <h3>{t(heading).toLocaleUpperCase(language)}</h3>
        <ul>{chats.map(entry)}</ul>
      </section>
    ) : null;
  return (
    <aside className="sidebar">
      <div className="brand">
        <img src="/icon.png" alt="" width={31} height={31} />
        <span className="brand-name">AI Chat</span>
        <button type="button" className="icon-button" aria-label={t('recent')} title={t('recent')} onClick={props.onToggle}>
          <PanelLeft size={16} aria-hidden />
        </button>
      </div>
      <button type="button" className="side-button" disabled={props.loading} onClick={props.onNewChat}>
        <Plus size={16} aria-hidden /> <span className="side-text">{t('newChat')}</span> <kbd>{`${t('ctrlKey')} N`}</kbd>
      </button>
      <button type="button" className="side-button" onClick={props.onToggleSearch}>
        <Search size={16} aria-hidden /> <span className="side-text">{t('search')}</span> <kbd>{`${t('ctrlKey')} K`}</kbd>
      </button>
      {search !== null ? (
        <div className="search-field">
          <input ref={props.searchField} value={search} placeholder={t('searchPlaceholder')} onChange={(event) => props.onSearch(event.target.value)} />
          <button type="button" className="icon-button" aria-label={t('close')} title={t('close')} onClick={() => props.onSearch(null)}>
            <X size={14} aria-hidden />
          </button>
        </div>
      ) : null}
      <nav className="chat-list">
        {/* Until the stored state is read (the keyring may be asking for a key), no list says it is empty. */}
        {listed.length === 0 ? <p className="muted empty-list">{search ? t('searchEmpty') : t(props.loading ? 'ui.loading' : 'emptyHistory')}</p> : null}
        {section('pinned', pinned)}
        {section('recent', recent)}
      </nav>
      <footer className="side-foot">
        <button type="button" className="side-button" onClick={() => props.onSettings('general')}>
          <SettingsIcon size={16} aria-hidden /> <span className="side-text">{t('settings')}</span> <kbd>{`${t('ctrlKey')} ,`}</kbd>
        </button>
        <button
          type="button"
          className="side-button connection"
          title={connection?.url}
          onClick={() => props.onSettings('ai')}
        >
          <Server size={16} aria-hidden />
          <span className={props.connected ? 'dot connected' : 'dot'} />
          {/* The server on a line of its own: with its port it would not fit beside the name. Its
              visible words are its name, so that a voice naming what it sees reaches it. */}
          <span className="side-text server-text">
            AI Server{' '}
            {connection ? <small>{serverName(connection.url)}</small> : null}
          </span>
        </button>
      </footer>
    </aside>
  );
}
