import { lazy, Suspense, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import {
  AlertTriangle, ArrowUp, Check, ChevronDown, Code, File, Image as ImageIcon, Loader2, MoreHorizontal,
  PanelLeft, Paperclip, Pencil, Pin, PinOff, Plus, Search, Server, Settings as SettingsIcon, Square, Trash2, X, Copy,
} from 'lucide-react';
import { formatSize, hostOf, imageRefusal, isTerminal, matchesSearch, modelLabel } from './helpers';
import { errorText, type Translate } from './i18n';
import { Modal } from './Modal';
import type { AttachmentInfo, ChatMessage, ChatSummary, ModelEntry } from './records';
import { useAnswerStream } from './conversation/useAnswerStream';
import { useAppearance } from './conversation/useAppearance';
import { useAttachments } from './conversation/useAttachments';
import { useChatList } from './conversation/useChatList';
import { useClosing } from './conversation/useClosing';
import { useComposer } from './conversation/useComposer';
import { useConfirm } from './conversation/useConfirm';
import { useConnection } from './conversation/useConnection';
import { useDialogs, type Confirmation } from './conversation/useDialogs';
import { useErrorNote } from './conversation/useErrorNote';
import { useMenus } from './conversation/useMenus';
import { useOpenConversation } from './conversation/useOpenConversation';
import { useSettingsDialog } from './conversation/useSettingsDialog';
import { useShortcuts } from './conversation/useShortcuts';
import { useStartUp } from './conversation/useStartUp';
import { useToast } from './conversation/useToast';

const Markdown = lazy(() => import('./Markdown').then((module) => ({ default: module.Markdown })));

export function ChatApp() {
  const [expanded, setExpanded] = useState(true);
  const { error, setError, fail } = useErrorNote();
  const backend = useConnection(fail);
  const { snapshot, setChats } = backend;
  const { language, t } = useAppearance(snapshot.preferences);
  const { toast, copyText } = useToast(t, setError);
  const open = useOpenConversation(snapshot);
  const { conversation, conversationRef, setConversation, changeOpen, currentModel, busy, bindingChanged } = open;
  const menus = useMenus();
  const dialogs = useDialogs();
  const stream = useAnswerStream(setChats, changeOpen);
  const composer_ = useComposer({
    conversationId: conversation?.chat.id, conversationRef, setConversation, setChats, merge: stream.merge,
    stick: stream.stick, scrollToEnd: stream.scrollToEnd, busy, bindingChanged, setError, fail,
  });

  // The settings dialog's save starts a conversation through the chat list defined below it.
  const startChat = useRef<() => Promise<void>>(async () => undefined);
  const openSettings = useSettingsDialog({
    t, snapshotRef: backend.snapshotRef, stateRead: backend.stateRead, takeSaved: backend.takeSaved,
    reread: backend.reread, conversationRef, startChat, askToClear: dialogs.setConfirmation, fail,
  });
  const chats = useChatList({
    snapshotRef: backend.snapshotRef, setChats, conversationRef, setConversation, changeOpen,
    draftRef: composer_.draftRef, setDraft: composer_.setDraft, flushDraft: composer_.flushDraft, focus: composer_.focus,
    merge: stream.merge, stick: stream.stick, scrollToEnd: stream.scrollToEnd,
    closeMenus: menus.closeMenus, setActionMenu: menus.setActionMenu, openSettings, setError, fail,
  });
  startChat.current = chats.newChat;

  const attachments = useAttachments({
    conversationRef, changeOpen, dialogOpen: dialogs.dialogOpen, setPreview: dialogs.setPreview, setMenu: menus.setMenu, setError, fail,
  });
  const closing = useClosing({ flushDraft: composer_.flushDraft, setConfirmation: dialogs.setConfirmation, setUpdatePrompt: dialogs.setUpdatePrompt, fail });
  const confirm = useConfirm({
    conversationRef, setConversation, clearDraft: composer_.clearDraft, setChats, selectChat: chats.selectChat,
    newChat: chats.newChat, closeApp: closing.closeApp, setConfirmation: dialogs.setConfirmation, fail,
  });
  useShortcuts({
    dialogOpen: dialogs.dialogOpen, closeMenus: menus.closeMenus, setSearch: menus.setSearch, openSearch: menus.openSearch,
    newChat: chats.newChat, openSettings,
  });
  useStartUp({
    setUpdatePrompt: dialogs.setUpdatePrompt, onChatEvent: stream.onChatEvent, onCloseRequested: closing.onCloseRequested,
    onDrag: attachments.onDrag, readState: backend.readState, openAtStart: chats.openAtStart, endStartUp: chats.endStartUp, fail,
  });

  const { models } = open;
  const { menu, setMenu, actionMenu, setActionMenu, search, setSearch, composerArea: composer, searchField } = menus;
  const { confirmation, setConfirmation, rename, setRename, preview, setPreview, updatePrompt, onLink } = dialogs;
  const { messagesArea, columnRef } = stream;
  const { draft, sending, textArea, changeDraft, send } = composer_;
  const { loading, selectChat, newChat, editChat, loadOlder } = chats;
  const { dragging, pickFiles, removeAttachment, showPreview } = attachments;
  const { refuseUpdate, acceptUpdate } = closing;

  const sendDisabled =
    loading || !conversation || bindingChanged || sending || (draft.trim() === '' && conversation.attachments.length === 0) ||
    !currentModel || currentModel.can_submit === false;

  function onComposerKey(event: ReactKeyboardEvent<HTMLTextAreaElement>) {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (!sendDisabled && !busy) void send();
  }

  const listed = snapshot.chats.filter((chat) => search === null || search === '' || matchesSearch(chat.title, search, language));
  const pinned = listed.filter((chat) => chat.pinned);
  const recent = listed.filter((chat) => !chat.pinned);
  const formats = snapshot.discovery?.capabilities?.attachments?.text?.formats ?? [];
  const noImages = imageRefusal(currentModel);
  const noFiles = currentModel?.attachments?.text !== 'supported';

  function chip(file: AttachmentInfo, chatId: string, messageId: string | null, removable: boolean) {
    return (
      <span className="chip" key={file.id}>
        <button
          type="button"
          className="chip-main"
          aria-label={file.kind === 'image' ? `${t('preview')}: ${file.name}` : undefined}
          onClick={file.kind === 'image' ? () => void showPreview(chatId, messageId, file) : undefined}
        >
          {file.kind === 'image' ? <ImageIcon size={14} aria-hidden /> : <File size={14} aria-hidden />}
          <span className="chip-name">{file.name}</span>
          <span className="chip-size">{formatSize(file.bytes, language)}</span>
        </button>
        {removable ? (
          <button
            type="button"
            className="chip-remove"
            aria-label={`${t('removeAttachment')}: ${file.name}`}
            onClick={() => removeAttachment(chatId, file)}
          >
            <X size={12} aria-hidden />
          </button>
        ) : null}
      </span>
    );
  }

  function chatEntry(chat: ChatSummary) {
    const title = chat.title || t('newChat');
    const open = conversation?.chat.id === chat.id;
    return (
      <li key={chat.id} className={open ? 'chat-entry current' : 'chat-entry'}>
        <button type="button" className="chat-select" title={title} aria-current={open ? 'page' : undefined} onClick={() => void selectChat(chat.id)}>
          <span className="chat-title">{title}</span>
          {chat.busy ? <span className="busy-dot" aria-label={t('active')} /> : null}
        </button>
        <button
          type="button"
          className="icon-button chat-options"
          aria-label={`${t('chatActions')}: ${title}`}
          onClick={() => setActionMenu((current) => (current === chat.id ? null : chat.id))}
        >
          {chat.pinned ? <Pin size={14} aria-hidden /> : <MoreHorizontal size={14} aria-hidden />}
        </button>
        {actionMenu === chat.id ? (
          <div className="action-menu" role="menu">
            <button type="button" role="menuitem" onClick={() => { setActionMenu(null); setRename({ chat, text: chat.title }); }}>
              <Pencil size={14} aria-hidden /> {t('rename')}
            </button>
            <button type="button" role="menuitem" onClick={() => void editChat(chat, 'pin', chat.pinned ? 'false' : 'true')}>
              {chat.pinned ? <PinOff size={14} aria-hidden /> : <Pin size={14} aria-hidden />} {t(chat.pinned ? 'unpin' : 'pin')}
            </button>
            <button
              type="button"
              role="menuitem"
              className="danger"
              disabled={chat.busy}
              onClick={() => { setActionMenu(null); setConfirmation({ type: 'delete', chat }); }}
            >
              <Trash2 size={14} aria-hidden /> {t('deleteChat')}
            </button>
          </div>
        ) : null}
      </li>
    );
  }

  function stateLine(message: ChatMessage) {
    if (!isTerminal(message.status)) {
      const key = message.status === 'counting' ? 'counting' : message.status === 'responding' ? 'responding' : 'waiting';
      return (
        <div className="state-line">
          <Loader2 size={14} className="spinner" aria-hidden /> {t(key)}
        </div>
      );
    }
    if (message.status === 'completed') return message.text === '' ? <div className="state-line muted">{t('responseEmpty')}</div> : null;
    return (
      <div className={message.status === 'failed' ? 'state-line danger' : 'state-line'}>
        <AlertTriangle size={14} aria-hidden /> {t(message.status)}
        {message.status === 'failed' ? <div className="state-error">{errorText(t, message.error ?? 'GENERATION_FAILED')}</div> : null}
      </div>
    );
  }

  function messageView(message: ChatMessage, chatId: string) {
    if (message.role === 'user') {
      return (
        <article key={message.id} className="message user" aria-label={t('ui.prompt')}>
          <div className="bubble">
            {message.attachments.length ? <div className="chips">{message.attachments.map((f) => chip(f, chatId, message.id, false))}</div> : null}
            <div className="plain">{message.text}</div>
          </div>
        </article>
      );
    }
    const label = modelLabel(message.model ?? '');
    return (
      <article key={message.id} className="message assistant" aria-label={label}>
        <img className="avatar" src="/icon.png" alt="" width={26} height={26} />
        <div className="assistant-body">
          <div className="caption">{label}</div>
          {message.attachments.length ? <div className="chips">{message.attachments.map((f) => chip(f, chatId, message.id, false))}</div> : null}
          {message.text ? (
            <Suspense fallback={<div className="plain">{message.text}</div>}>
              <Markdown text={message.text} translate={t} onCopy={copyText} onLink={onLink} />
            </Suspense>
          ) : null}
          {stateLine(message)}
          {isTerminal(message.status) ? (
            <div className="message-actions">
              {message.text ? (
                <button type="button" className="icon-button" aria-label={t('copy')} title={t('copy')} onClick={() => copyText(message.text)}>
                  <Copy size={14} aria-hidden />
                </button>
              ) : null}
              {message.error ? (
                <details>
                  <summary>{t('details')}</summary>
                  <code>{message.error}</code>
                </details>
              ) : null}
            </div>
          ) : null}
        </div>
      </article>
    );
  }

  const connection = snapshot.connection;
  const textDisabled = loading || sending || !connection || bindingChanged || busy;
  const fileDisabled = loading || !conversation || busy || bindingChanged || !currentModel;
  const modelDisabled = loading || busy || bindingChanged;

  return (
    <div className={expanded ? 'app' : 'app collapsed'}>
      <aside className="sidebar">
        <div className="brand">
          <img src="/icon.png" alt="" width={31} height={31} />
          <span className="brand-name">AI Chat</span>
          <button type="button" className="icon-button" aria-label="AI Chat" onClick={() => setExpanded((value) => !value)}>
            <PanelLeft size={16} aria-hidden />
          </button>
        </div>
        <button type="button" className="side-button" disabled={loading} onClick={() => void newChat()}>
          <Plus size={16} aria-hidden /> <span className="side-text">{t('newChat')}</span> <kbd>{`${t('ctrlKey')} N`}</kbd>
        </button>
        <button
          type="button"
          className="side-button"
          onClick={() => {
            setSearch((value) => (value === null ? '' : null));
            setTimeout(() => searchField.current?.focus(), 0);
          }}
        >
          <Search size={16} aria-hidden /> <span className="side-text">{t('search')}</span> <kbd>{`${t('ctrlKey')} K`}</kbd>
        </button>
        {search !== null ? (
          <div className="search-field">
            <input ref={searchField} value={search} placeholder={t('searchPlaceholder')} onChange={(event) => setSearch(event.target.value)} />
            <button type="button" className="icon-button" aria-label={t('close')} onClick={() => setSearch(null)}>
              <X size={14} aria-hidden />
            </button>
          </div>
        ) : null}
        <nav className="chat-list">
          {listed.length === 0 ? <p className="muted empty-list">{search ? t('searchEmpty') : t('emptyHistory')}</p> : null}
          {pinned.length ? (
            <section>
              <h3>{t('pinned').toLocaleUpperCase(language)}</h3>
              <ul>{pinned.map(chatEntry)}</ul>
            </section>
          ) : null}
          {recent.length ? (
            <section>
              <h3>{t('recent').toLocaleUpperCase(language)}</h3>
              <ul>{recent.map(chatEntry)}</ul>
            </section>
          ) : null}
        </nav>
        <footer className="side-foot">
          <button type="button" className="side-button" onClick={() => openSettings('general')}>
            <SettingsIcon size={16} aria-hidden /> <span className="side-text">{t('settings')}</span> <kbd>{`${t('ctrlKey')} ,`}</kbd>
          </button>
          <button type="button" className="side-button connection" title={connection?.url} onClick={() => openSettings('ai')}>
            <Server size={16} aria-hidden />
            <span className={snapshot.discovery?.connected ? 'dot connected' : 'dot'} />
            <span className="side-text">AI Server{connection ? ` · ${hostOf(connection.url)}` : ''}</span>
          </button>
        </footer>
      </aside>

      <main className="workspace">
        <header className="top-bar">
          <button type="button" className="icon-button expand" aria-label={t('recent')} onClick={() => setExpanded((value) => !value)}>
            <PanelLeft size={16} aria-hidden />
          </button>
          <h1>{conversation?.chat.title || 'Tavrin AI Chat'}</h1>
          <span className="badge">{t('localOnly')}</span>
        </header>

        <div
          className="messages"
          ref={messagesArea}
          onScroll={stream.onScroll}
        >
          {conversation && conversation.messages.length ? (
            <div className="column" ref={columnRef}>
              {conversation.has_older ? (
                <button type="button" className="older" onClick={() => void loadOlder()}>
                  {t('older')}
                </button>
              ) : null}
              {conversation.messages.map((message) => messageView(message, conversation.chat.id))}
            </div>
          ) : (
            <div className="welcome">
              <img src="/icon.png" alt="" width={56} height={56} />
              <h2>{t('welcome')}</h2>
              <p className="muted">{loading ? t('ui.loading') : t('welcomeHint')}</p>
              {!connection ? (
                <button type="button" className="primary" onClick={() => openSettings('ai')}>
                  {t('newConnection')}
                </button>
              ) : null}
            </div>
          )}
        </div>

        <div className="composer-area" ref={composer}>
          {bindingChanged ? (
            <div className="notice">
              {t('bindingChanged')}
              <button type="button" onClick={() => setConfirmation({ type: 'copy' })}>{t('bindingCopy')}</button>
            </div>
          ) : null}
          {snapshot.secret_status === 'required' ? (
            <div className="notice">
              {t('keyRequired')}
              <button type="button" onClick={() => openSettings('ai')}>{t('connectionChange')}</button>
            </div>
          ) : null}
          {error ? (
            <div className="error-note" role="alert">
              <span>{errorText(t, error)}</span>
              <button type="button" className="icon-button" aria-label={t('close')} onClick={() => setError('')}>
                <X size={14} aria-hidden />
              </button>
              <details>
                <summary>{t('details')}</summary>
                <code>{error}</code>
              </details>
            </div>
          ) : null}
          <div className="composer">
            {dragging ? (
              <div className="drop-overlay">
                <Paperclip size={20} aria-hidden /> {t('dropFiles')}
              </div>
            ) : null}
            {conversation?.attachments.length ? (
              <div className="chips">{conversation.attachments.map((f) => chip(f, conversation.chat.id, null, true))}</div>
            ) : null}
            <textarea
              ref={textArea}
              rows={2}
              value={draft}
              placeholder={t('placeholder')}
              aria-label={t('ui.prompt')}
              disabled={textDisabled}
              onChange={(event) => changeDraft(event.target.value)}
              onKeyDown={onComposerKey}
            />
            <div className="controls">
              <button type="button" className="icon-button" aria-label={t('selectFiles')} disabled={fileDisabled} onClick={() => setMenu((m) => (m === 'files' ? null : 'files'))}>
                <Paperclip size={16} aria-hidden />
              </button>
              <button
                type="button"
                className="model-button"
                aria-label={`${t('model')}: ${conversation?.chat.model ? modelLabel(conversation.chat.model) : t('chooseModel')}`}
                disabled={modelDisabled}
                onClick={() => setMenu((m) => (m === 'model' ? null : 'model'))}
              >
                {conversation?.chat.model ? modelLabel(conversation.chat.model) : t('chooseModel')} <ChevronDown size={14} aria-hidden />
              </button>
              <span className="spacer" />
              {busy ? (
                <button type="button" className="send" aria-label={t('stop')} title={t('stop')} onClick={() => conversation && composer_.stop(conversation.chat.id)}>
                  <Square size={14} aria-hidden />
                </button>
              ) : (
                <button type="button" className="send" aria-label={t('send')} title={t('send')} disabled={sendDisabled} onClick={() => void send()}>
                  {sending ? <Loader2 size={16} className="spinner" aria-hidden /> : <ArrowUp size={16} aria-hidden />}
                </button>
              )}
            </div>
            {menu === 'model' ? (
              <ModelMenu
                t={t}
                models={models}
                current={conversation?.chat.model}
                onChoose={(model) => {
                  setMenu(null);
                  if (conversation) void editChat(conversation.chat, 'model', model.id);
                  textArea.current?.focus();
                }}
                onLocalAI={() => { setMenu(null); openSettings('ai'); }}
              />
            ) : null}
            {menu === 'files' && conversation ? (
              <div className="menu files-menu" role="menu">
                <h4>{t('selectFiles')}</h4>
                {/* A greyed entry says why: the chat's model does not take that kind of file. */}
                {noImages ? <p className="muted">{t(noImages)}</p> : null}
                {noFiles && formats.length ? <p className="muted">{t('noFileInput')}</p> : null}
                <button
                  type="button"
                  role="menuitem"
                  disabled={noImages !== null}
                  title={noImages ? t(noImages) : undefined}
                  onClick={() => pickFiles('image', t('attachmentImage'))}
                >
                  <ImageIcon size={14} aria-hidden /> {t('attachmentImage')} <small>PNG, JPEG</small>
                </button>
                {formats.length === 0 ? <p className="muted">{t('fileOnly')}</p> : null}
                {formats.map((format) => {
                  const label = format.category === 'text' ? t('attachmentText') : format.category === 'code' ? t('attachmentCode') : format.category === 'markdown' ? 'Markdown' : format.category.toUpperCase();
                  const extensions = Array.isArray(format.extensions) ? format.extensions.filter((e): e is string => typeof e === 'string') : [];
                  return (
                    <button key={format.category} type="button" role="menuitem" disabled={noFiles} title={noFiles ? t('noFileInput') : undefined} onClick={() => pickFiles(format.category, label)}>
                      {format.category === 'code' ? <Code size={14} aria-hidden /> : <File size={14} aria-hidden />} {label}{' '}
                      <small>{extensions.map((e) => e.toUpperCase()).join(', ')}</small>
                    </button>
                  );
                })}
              </div>
            ) : null}
          </div>
          <p className="help-line muted">{t('shortcuts')}</p>
        </div>
      </main>

      {confirmation && !updatePrompt ? confirmationDialog(confirmation) : null}
      {rename && !updatePrompt ? (
        <Modal
          title={t('rename')}
          closeLabel={t('close')}
          onClose={() => setRename(null)}
          footer={
            <>
              <button type="button" onClick={() => setRename(null)}>{t('cancel')}</button>
              <button type="button" className="primary" disabled={rename.text.trim() === ''} onClick={() => submitRename()}>{t('save')}</button>
            </>
          }
        >
          <label className="field">
            {t('ui.name')}
            <input
              autoFocus
              maxLength={100}
              value={rename.text}
              onChange={(event) => setRename({ ...rename, text: event.target.value })}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && rename.text.trim() !== '') {
                  event.preventDefault();
                  submitRename();
                }
              }}
            />
          </label>
        </Modal>
      ) : null}
      {preview && !updatePrompt ? (
        <Modal title={preview.name} closeLabel={t('close')} onClose={() => setPreview(null)} wide>
          <img className="preview-image" src={preview.url} alt={preview.name} />
        </Modal>
      ) : null}
      {updatePrompt ? (
        <Modal
          title={t('updateQuestion')}
          closeLabel={t('cancel')}
          onClose={() => void refuseUpdate()}
          footer={
            <>
              <button type="button" onClick={() => void refuseUpdate()}>{t('stay')}</button>
              <button type="button" className="primary" onClick={() => void acceptUpdate()}>{t('quitConfirm')}</button>
            </>
          }
        >
          <p>{t('updateHint')}</p>
          {error ? <p className="danger" role="alert">{errorText(t, error)} <code>{error}</code></p> : null}
        </Modal>
      ) : null}
      {toast ? (
        <div className="toast" role="status">
          <Check size={14} aria-hidden /> {toast}
        </div>
      ) : null}
    </div>
  );

  function submitRename() {
    if (!rename) return;
    const { chat, text } = rename;
    setRename(null);
    void editChat(chat, 'rename', text);
  }

  function confirmationDialog(current: Confirmation) {
    const dismiss = () => setConfirmation(null);
    const table = {
      quit: ['quitQuestion', <p key="b">{t('quitHint')}</p>, 'stay', 'quitConfirm', 'primary'],
      clear: ['clearQuestion', <p key="b">{t('clearHint')}</p>, 'cancel', 'delete', 'danger'],
      copy: ['connectionMismatch', <p key="b">{t('bindingWarning')}</p>, 'cancel', 'bindingCopy', 'primary'],
      external: [
        'confirmExternal',
        <p key="b">{t('confirmExternal')} <code>{current.type === 'external' ? current.url : ''}</code></p>,
        'cancel', 'openLink', 'primary',
      ],
      delete: [
        'deleteQuestion',
        <p key="b">{t('deleteHint')} <strong>{current.type === 'delete' ? current.chat.title || t('newChat') : ''}</strong></p>,
        'cancel', 'delete', 'danger',
      ],
    } as const;
    const [title, body, cancel, action, style] = table[current.type];
    return (
      <Modal
        title={t(title)}
        closeLabel={t('close')}
        onClose={dismiss}
        footer={
          <>
            <button type="button" onClick={dismiss}>{t(cancel)}</button>
            <button type="button" className={style} onClick={() => void confirm(current)}>{t(action)}</button>
          </>
        }
      >
        {body}
      </Modal>
    );
  }
}

function ModelMenu({ t, models, current, onChoose, onLocalAI }: {
  t: Translate; models: ModelEntry[]; current?: string; onChoose: (model: ModelEntry) => void; onLocalAI: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  function onKey(event: ReactKeyboardEvent<HTMLDivElement>) {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const buttons = Array.from(box.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? []);
    if (!buttons.length) return;
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    buttons[(index + step + buttons.length) % buttons.length].focus();
  }
  return (
    <div className="menu model-menu" role="menu" ref={box} onKeyDown={onKey}>
      <h4>{t('chooseModel')}</h4>
      {models.length === 0 ? <p className="muted">{t('noModel')}</p> : null}
      {models.map((model) => {
        const detail = model.identity?.llm || model.identity?.version || model.reason || 'AI Server';
        const quantization = model.identity?.quantization;
        return (
          <button
            key={model.id}
            type="button"
            role="menuitemradio"
            aria-checked={model.id === current}
            disabled={model.can_submit === false}
            onClick={() => onChoose(model)}
          >
            <span className="model-text">
              <strong>{modelLabel(model.id)}</strong>
              <small>{quantization ? `${detail} · ${quantization}` : detail}</small>
            </span>
            {model.id === current ? <Check size={14} aria-hidden /> : null}
          </button>
        );
      })}
      <button type="button" role="menuitem" onClick={onLocalAI}>
        <Server size={14} aria-hidden /> {t('localAI')}
      </button>
    </div>
  );
}
