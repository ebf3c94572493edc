import { useEffect, useRef, useState } from 'react';
import { PanelLeft } from 'lucide-react';
import { keyNeed } from './helpers';
import type { ChipActions } from './conversation/AttachmentChip';
import type { ChatEntryActions } from './conversation/ChatEntry';
import { Composer } from './conversation/Composer';
import { ConfirmationDialog } from './conversation/ConfirmationDialog';
import { MessageList } from './conversation/MessageList';
import type { MessageActions } from './conversation/MessageView';
import { PreviewDialog } from './conversation/PreviewDialog';
import { RenameDialog } from './conversation/RenameDialog';
import { Sidebar } from './conversation/Sidebar';
import { UpdatePrompt } from './conversation/UpdatePrompt';
import { useAnswerStream } from './conversation/useAnswerStream';
import { useAppearance } from './conversation/useAppearance';
import { useAttachments } from './conversation/useAttachments';
import { useChatList } from './conversation/useChatList';
import { useClosing } from './conversation/useClosing';
import { useComposer } from './conversation/useComposer';
import { useConfirm } from './conversation/useConfirm';
import { useConnection } from './conversation/useConnection';
import { useDialogs } from './conversation/useDialogs';
import { useErrorNote } from './conversation/useErrorNote';
import { useMenus } from './conversation/useMenus';
import { useOpenConversation } from './conversation/useOpenConversation';
import { useSettingsDialog } from './conversation/useSettingsDialog';
import { useShortcuts } from './conversation/useShortcuts';
import { useStartUp } from './conversation/useStartUp';
import { useToast } from './conversation/useToast';

// A window this narrow lays the sidebar over the conversation: it is shut when the window starts or
// becomes that narrow, and shuts again once it has opened a conversation.
const narrowWindow = () => window.matchMedia?.('(max-width: 520px)');

// The main screen: the sidebar, the conversation and its composer, and the dialogs in front of them.
export function ChatApp() {
  const [expanded, setExpanded] = useState(() => !narrowWindow()?.matches);
  const leaveSidebar = () => {
    if (narrowWindow()?.matches) setExpanded(false);
  };
  useEffect(() => {
    const query = narrowWindow();
    if (!query) return;
    const follow = () => setExpanded(!query.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  const { error, shown, setError, fail } = useErrorNote();
  const backend = useConnection(fail);
  const { snapshot, setChats } = backend;
  const { language, t } = useAppearance(snapshot.preferences);
  const { toast, copyText } = useToast(t, setError);
  const open = useOpenConversation(snapshot);
  const { conversation, conversationRef, setConversation, changeOpen, currentModel, busy, bindingChanged } = open;
  const menus = useMenus();
  const dialogs = useDialogs();
  const stream = useAnswerStream(setChats, changeOpen, backend.checkNow);
  const composer = useComposer({
    conversationId: conversation?.chat.id, conversationRef, setConversation, chats: snapshot.chats,
    connectionId: snapshot.connection?.id ?? null, setChats, merge: stream.merge,
    stick: stream.stick, scrollToEnd: stream.scrollToEnd, busy, bindingChanged, setError, fail,
  });

  // The settings dialog's save starts a conversation, and its clearing clears, through the chat list
  // and the confirmations defined below it.
  const startChat = useRef<() => Promise<void>>(async () => undefined);
  const clearHistory = useRef<() => Promise<void>>(async () => undefined);
  const openSettings = useSettingsDialog({
    t, snapshotRef: backend.snapshotRef, stateRead: backend.stateRead, takeSaved: backend.takeSaved,
    reread: backend.reread, conversationRef, startChat, clearHistory, fail,
  });
  const chats = useChatList({
    snapshotRef: backend.snapshotRef, setChats, conversationRef, setConversation, changeOpen,
    draftRef: composer.draftRef, openDraft: composer.openDraft, flushDraft: composer.flushDraft, focus: composer.focus,
    merge: stream.merge, stick: stream.stick, scrollToEnd: stream.scrollToEnd,
    closeMenus: menus.closeMenus, setActionMenu: menus.setActionMenu, openSettings, setError, fail,
  });
  startChat.current = chats.newChat;
  const { adoptModel } = chats;
  const openChat = conversation?.chat;
  useEffect(() => {
    if (openChat && !openChat.model) void adoptModel();
  }, [adoptModel, openChat, snapshot.discovery]);

  const attachments = useAttachments({
    t, conversationRef, changeOpen, dialogOpen: dialogs.dialogOpen, setPreview: dialogs.setPreview, setMenu: menus.setMenu, setError, fail,
  });
  const closing = useClosing({ flushDraft: composer.flushDraft, setConfirmation: dialogs.setConfirmation, setUpdatePrompt: dialogs.setUpdatePrompt, fail });
  const confirm = useConfirm({
    conversationRef, setConversation, clearDraft: composer.clearDraft, setChats, selectChat: chats.selectChat,
    newChat: chats.newChat, closeApp: closing.closeApp, setConfirmation: dialogs.setConfirmation, fail,
  });
  clearHistory.current = () => confirm({ type: 'clear' });
  useShortcuts({
    dialogOpen: dialogs.dialogOpen, closeMenus: menus.closeMenus, setSearch: menus.setSearch, openSearch: menus.openSearch,
    newChat: chats.newChat, openSettings,
  });
  useStartUp({
    setUpdatePrompt: dialogs.setUpdatePrompt, onChatEvent: stream.onChatEvent, onCloseRequested: closing.onCloseRequested,
    onDrag: attachments.onDrag, readState: backend.readState, openAtStart: chats.openAtStart, endStartUp: chats.endStartUp, fail,
  });

  const chips: ChipActions = { t, language, showPreview: (...args) => void attachments.showPreview(...args), removeAttachment: attachments.removeAttachment };
  const messageActions: MessageActions = { chips, onCopy: copyText, onLink: dialogs.onLink };
  const entries: ChatEntryActions = {
    select: (chat) => {
      leaveSidebar();
      void chats.selectChat(chat.id);
    },
    toggleMenu: (chat) => menus.setActionMenu((current) => (current === chat.id ? null : chat.id)),
    rename: (chat) => {
      menus.setActionMenu(null);
      dialogs.setRename({ chat, text: chat.title });
    },
    pin: (chat) => void chats.editChat(chat, 'pin', chat.pinned ? 'false' : 'true'),
    remove: (chat) => {
      menus.setActionMenu(null);
      dialogs.setConfirmation({ type: 'delete', chat });
    },
  };
  const { confirmation, rename, preview, updatePrompt } = dialogs;
  const toggleSidebar = () => setExpanded((value) => !value);

  return (
    <div className={expanded ? 'app' : 'app collapsed'}>
      <Sidebar
        t={t}
        language={language}
        chats={snapshot.chats}
        openChatId={conversation?.chat.id}
        outboxes={composer.outboxes}
        actionMenu={menus.actionMenu}
        loading={chats.loading}
        search={menus.search}
        searchField={menus.searchField}
        connection={snapshot.connection}
        connected={backend.answers}
        entries={entries}
        onToggle={toggleSidebar}
        onNewChat={() => {
          leaveSidebar();
          void chats.newChat();
        }}
        onToggleSearch={menus.toggleSearch}
        onSearch={menus.setSearch}
        onSettings={openSettings}
      />

      <main className="workspace">
        <header className="top-bar">
          <button type="button" className="icon-button expand" aria-label={t('recent')} title={t('recent')} onClick={toggleSidebar}>
            <PanelLeft size={16} aria-hidden />
          </button>
          <h1>{conversation?.chat.title || 'Tavrin AI Chat'}</h1>
          <span className="badge">{t('localOnly')}</span>
        </header>

        <MessageList
          t={t}
          conversation={conversation}
          models={open.models}
          loading={chats.loading}
          hasConnection={!!snapshot.connection}
          noModel={!!snapshot.connection && !!snapshot.discovery?.connected && snapshot.discovery.models.length === 0}
          area={stream.areaRef}
          column={stream.columnRef}
          areaEvents={stream.areaEvents}
          onOlder={() => void chats.loadOlder()}
          onConnect={() => openSettings('ai', true)}
          onLocalAi={() => openSettings('ai')}
          actions={messageActions}
        />

        <Composer
          t={t}
          notice={toast}
          chips={chips}
          conversation={conversation}
          models={open.models}
          currentModel={currentModel}
          formats={snapshot.discovery?.capabilities?.attachments?.text?.formats ?? []}
          loading={chats.loading}
          hasConnection={!!snapshot.connection}
          busy={busy}
          bindingChanged={bindingChanged}
          keyNeed={keyNeed(snapshot)}
          askingKeyring={backend.askingKeyring}
          onAskKeyring={() => void backend.askKeyring()}
          error={shown}
          dragging={attachments.dragging}
          draft={composer.draft}
          sending={composer.sending}
          waiting={composer.waiting}
          held={composer.held}
          menu={menus.menu}
          area={menus.composerArea}
          textArea={composer.textArea}
          onDraft={composer.changeDraft}
          onSend={composer.submit}
          onTakeBack={composer.takeBack}
          onStop={composer.stop}
          onSendHeld={composer.sendHeld}
          onMenu={menus.setMenu}
          onChooseModel={(model) => {
            menus.setMenu(null);
            if (conversation) void chats.editChat(conversation.chat, 'model', model.id);
            composer.focus();
          }}
          onPickFiles={attachments.pickFiles}
          onLocalAI={() => {
            menus.setMenu(null);
            openSettings('ai');
          }}
          onChangeConnection={() => openSettings('ai')}
          onCopyChat={() => dialogs.setConfirmation({ type: 'copy' })}
          onDismissError={() => setError('')}
        />
      </main>

      {confirmation && !updatePrompt ? (
        <ConfirmationDialog confirmation={confirmation} t={t} onDismiss={() => dialogs.setConfirmation(null)} onConfirm={(current) => void confirm(current)} />
      ) : null}
      {rename && !updatePrompt ? (
        <RenameDialog
          rename={rename}
          t={t}
          onChange={dialogs.setRename}
          onClose={() => dialogs.setRename(null)}
          onRename={(done) => void chats.editChat(done.chat, 'rename', done.text)}
        />
      ) : null}
      {preview && !updatePrompt ? <PreviewDialog preview={preview} t={t} onClose={() => dialogs.setPreview(null)} /> : null}
      {updatePrompt ? (
        <UpdatePrompt t={t} error={error} onRefuse={() => void closing.refuseUpdate()} onAccept={() => void closing.acceptUpdate()} />
      ) : null}
    </div>
  );
}
