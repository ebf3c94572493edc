import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import {
  AlertTriangle, ArrowUp, Check, ChevronDown, Code, File, Image as ImageIcon, Loader2, MoreHorizontal,
  PanelLeft, Paperclip, Pencil, Pin, PinOff, Plus, Search, Server, Settings as SettingsIcon, Square, Trash2, X, Copy,
} from 'lucide-react';
import { DRAG_EVENT, invokeChat, listen, type DragPayload } from './bridge';
import { errorCode, formatSize, hostOf, imageRefusal, isTerminal, matchesSearch, mergeLive, modelLabel, pickModel, rememberLive, type LiveCache } from './helpers';
import { errorText, resolveLanguage, type Translate } from './i18n';
import { translatorFor } from './texts';
import { Modal } from './Modal';
import type { AttachmentInfo, ChatMessage, ChatSummary, Detail, Discovery, ModelEntry, Snapshot } from './records';
import { initialSnapshot } from './records';

const Markdown = lazy(() => import('./Markdown').then((module) => ({ default: module.Markdown })));
const loadSettings = () => import('./settings/Settings');

type Confirmation =
  | { type: 'quit' } | { type: 'clear' } | { type: 'copy' }
  | { type: 'external'; url: string } | { type: 'delete'; chat: ChatSummary };
type Menu = 'model' | 'files' | null;
interface Conversation { chat: ChatSummary; messages: ChatMessage[]; has_older: boolean; attachments: AttachmentInfo[] }
interface SendReply { message_id: string; detail: Detail; chats: ChatSummary[] }

// A draft save the history refused is made again after this pause.
const DRAFT_RETRY_MS = 3000;

function nextFrame(action: () => void) {
  requestAnimationFrame(() => action());
}

export function ChatApp() {
  const [snapshot, setSnapshot] = useState<Snapshot>(initialSnapshot);
  const [conversation, setConversation] = useState<Conversation | null>(null);
  const [draft, setDraft] = useState('');
  const [loading, setLoading] = useState(true);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');
  const [toast, setToast] = useState('');
  const [expanded, setExpanded] = useState(true);
  const [updatePrompt, setUpdatePrompt] = useState(false);
  const [search, setSearch] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu>(null);
  const [actionMenu, setActionMenu] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [rename, setRename] = useState<{ chat: ChatSummary; text: string } | null>(null);
  const [preview, setPreview] = useState<{ name: string; url: string } | null>(null);
  const [dragging, setDragging] = useState(false);

  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const conversationRef = useRef(conversation);
  conversationRef.current = conversation;
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const live = useRef<LiveCache>(new Map());
  const selection = useRef(0);
  // Settled once the stored state is read: the settings dialog opens on it, not on the defaults shown before.
  const stateRead = useRef<Promise<void> | null>(null);
  const stick = useRef(true);
  const autosave = useRef<ReturnType<typeof setTimeout> | null>(null);
  const messagesArea = useRef<HTMLDivElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const composer = useRef<HTMLDivElement>(null);
  const dialogOpen = useRef(false);
  dialogOpen.current = updatePrompt || confirmation !== null || rename !== null || preview !== null;

  const language = resolveLanguage(snapshot.preferences.locale, navigator.languages ?? [navigator.language]);
  const t: Translate = useMemo(() => translatorFor(language), [language]);

  const models: ModelEntry[] = snapshot.discovery?.models ?? [];
  const currentModel = conversation ? models.find((model) => model.id === conversation.chat.model) : undefined;
  const busy = !!conversation && (conversation.chat.busy || conversation.messages.some((m) => !isTerminal(m.status)));
  const bindingChanged = !!conversation && conversation.chat.connection_id !== (snapshot.connection?.id ?? null);

  const fail = useCallback((failure: unknown) => setError(errorCode(failure)), []);

  const scrollToEnd = useCallback(() => {
    const area = messagesArea.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, []);

  // Answers render after the messages are shown (their module loads on demand, and code or tables
  // grow them): a conversation held at its end stays there as its content grows.
  const growth = useRef<ResizeObserver | null>(null);
  const columnRef = useCallback(
    (node: HTMLDivElement | null) => {
      growth.current?.disconnect();
      growth.current = null;
      if (!node || typeof ResizeObserver === 'undefined') return;
      growth.current = new ResizeObserver(() => {
        if (stick.current) scrollToEnd();
      });
      growth.current.observe(node);
    },
    [scrollToEnd],
  );

  // Stores the text as the chat's draft. A save the history refuses (another program holds it, a
  // full disk) is made again after a pause with the text the composer has then, so that typed text
  // is kept as soon as the history takes it, whatever refused it meanwhile.
  const saveDraft = useCallback(async function save(id: string, text: string): Promise<void> {
    try {
      await invokeChat({ op: 'edit_chat', chat_id: id, action: 'draft', value: text });
    } catch (failure) {
      if (!autosave.current) {
        autosave.current = setTimeout(() => {
          autosave.current = null;
          if (conversationRef.current?.chat.id === id) save(id, draftRef.current).catch(() => undefined);
        }, DRAFT_RETRY_MS);
      }
      throw failure;
    }
  }, []);

  const flushDraft = useCallback(async () => {
    if (autosave.current) clearTimeout(autosave.current);
    autosave.current = null;
    const open = conversationRef.current;
    if (open) await saveDraft(open.chat.id, draftRef.current);
  }, [saveDraft]);

  // The settings dialog's save starts a conversation through the handler defined below it.
  const newChatRef = useRef<() => Promise<void>>(async () => undefined);
  const openSettings = useCallback(
    (tab: 'general' | 'ai') => {
      // After the dialog, the main screen reads the stored state and the server again; a reply
      // for another connection than the one shown, or a failure, changes nothing.
      const reread = async () => {
        try {
          const current = await invokeChat<Snapshot>({ op: 'snapshot' });
          const shown = snapshotRef.current.connection?.id ?? null;
          if ((current.connection?.id ?? null) !== shown) return;
          setSnapshot(current);
          if (current.connection) {
            const discovery = await invokeChat<Discovery>({ op: 'discover' });
            setSnapshot((previous) =>
              previous.connection && previous.connection.id === discovery.connection_id ? { ...previous, discovery } : previous,
            );
          }
        } catch {
          // The main screen keeps what it shows.
        }
      };
      Promise.all([loadSettings(), stateRead.current]).then(
        ([{ showSettings }]) =>
          showSettings({
            snapshot: snapshotRef.current,
            t,
            initialTab: tab,
            onSaved: (next) => {
              setSnapshot(next);
              snapshotRef.current = next;
              // A first connection starts its first conversation.
              if (!conversationRef.current && next.connection) void newChatRef.current();
            },
            onClearHistory: () => setConfirmation({ type: 'clear' }),
            onClose: () => void reread(),
          }),
        fail,
      );
    },
    [fail, t],
  );

  const showToast = useCallback((text: string) => {
    setToast(text);
    setTimeout(() => setToast(''), 1800);
  }, []);

  const copyText = useCallback(
    (text: string) => {
      navigator.clipboard.writeText(text).then(() => showToast(t('copied')), () => setError('LOCAL_OPERATION_FAILED'));
    },
    [showToast, t],
  );

  const selectChat = useCallback(
    async (id: string) => {
      setLoading(true);
      // Counted at the click: a draft saved slowly must not let an earlier click win.
      const counter = ++selection.current;
      try {
        await flushDraft();
        if (counter !== selection.current) return;
        setMenu(null);
        setActionMenu(null);
        setError('');
        setConversation(null);
        await invokeChat({ op: 'select_chat', chat_id: id });
        const detail = await invokeChat<Detail>({ op: 'detail', chat_id: id });
        if (counter !== selection.current) return;
        const messages = mergeLive(detail.messages, live.current);
        setConversation({ chat: detail.chat, messages, has_older: detail.has_older, attachments: detail.attachments });
        setDraft(detail.chat.draft);
        stick.current = true;
        setTimeout(() => {
          scrollToEnd();
          textArea.current?.focus();
        }, 0);
      } catch (failure) {
        fail(failure);
      } finally {
        // Only the last selection ends the loading: the composer stays closed until it has filled it in.
        if (counter === selection.current) setLoading(false);
      }
    },
    [fail, flushDraft, scrollToEnd],
  );

  const newChat = useCallback(async () => {
    setLoading(true);
    const selected = selection.current;
    try {
      const current = snapshotRef.current;
      if (!current.connection) {
        openSettings('ai');
        return;
      }
      await flushDraft();
      const open = conversationRef.current;
      const found = current.discovery?.models ?? [];
      const preferred = current.preferences.preferred_model;
      if (
        open && open.chat.connection_id === current.connection.id && open.messages.length === 0 &&
        open.attachments.length === 0 && draftRef.current === '' && !open.chat.busy
      ) {
        if (preferred && preferred !== open.chat.model) {
          const chats = await invokeChat<ChatSummary[]>({
            op: 'edit_chat', chat_id: open.chat.id, action: 'model', value: pickModel(found, preferred),
          });
          applyChatList(chats, open.chat.id);
        }
        textArea.current?.focus();
        return;
      }
      const chat = await invokeChat<ChatSummary>({ op: 'new_chat', model: pickModel(found, preferred, open?.chat.model) });
      setSnapshot((previous) => ({ ...previous, chats: [chat, ...previous.chats.filter((c) => c.id !== chat.id)] }));
      await selectChat(chat.id);
    } catch (failure) {
      fail(failure);
    } finally {
      // A selection made since ends the loading itself.
      if (selection.current === selected) setLoading(false);
    }
    // applyChatList only reads setters and refs
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fail, flushDraft, openSettings, selectChat]);
  newChatRef.current = newChat;

  function applyChatList(chats: ChatSummary[], id: string) {
    setSnapshot((previous) => ({ ...previous, chats }));
    const entry = chats.find((chat) => chat.id === id);
    if (entry) setConversation((open) => (open && open.chat.id === id ? { ...open, chat: entry } : open));
  }

  const editChat = useCallback(
    async (chat: ChatSummary, action: string, value: string) => {
      setActionMenu(null);
      try {
        const chats = await invokeChat<ChatSummary[]>({ op: 'edit_chat', chat_id: chat.id, action, value });
        applyChatList(chats, chat.id);
      } catch (failure) {
        fail(failure);
      }
    },
    [fail],
  );

  const closeApp = useCallback(async () => {
    await flushDraft();
    await invokeChat({ op: 'close_app' });
  }, [flushDraft]);

  // Start-up: events first, then the snapshot that tells the backend the page is ready.
  useEffect(() => {
    let active = true;
    const leave: Array<() => void> = [];
    try {
      leave.push(listen('chat:update-requested', () => setUpdatePrompt(true)));
      leave.push(listen('chat:update-finished', () => setUpdatePrompt(false)));
      leave.push(listen('chat:event', (payload) => onChatEvent(payload)));
      leave.push(listen('chat:close-requested', () => void onCloseRequested()));
      leave.push(listen(DRAG_EVENT, (payload) => onDrag(payload as DragPayload)));
    } catch (failure) {
      fail(failure);
    }
    (async () => {
      try {
        const reading = invokeChat<Snapshot>({ op: 'snapshot' });
        stateRead.current = reading.then(
          (read) => {
            if (active) snapshotRef.current = read;
          },
          () => undefined,
        );
        const first = await reading;
        if (!active) return;
        let current = first;
        setSnapshot(current);
        if (current.connection) {
          try {
            const discovery = await invokeChat<Discovery>({ op: 'discover' });
            current = { ...current, discovery };
            setSnapshot(current);
          } catch (failure) {
            fail(failure);
          }
        }
        // A chat the user picked while the state was read is the one shown.
        if (selection.current !== 0) return;
        if (current.chats.length) {
          const chosen = current.chats.find((chat) => chat.id === current.selected_chat) ?? current.chats[0];
          await selectChat(chosen.id);
        } else if (current.connection) {
          const model = pickModel(current.discovery?.models ?? [], current.preferences.preferred_model);
          const chat = await invokeChat<ChatSummary>({ op: 'new_chat', model });
          setSnapshot((previous) => ({ ...previous, chats: [chat] }));
          await selectChat(chat.id);
        }
      } catch (failure) {
        fail(failure);
      } finally {
        if (active && selection.current === 0) setLoading(false);
      }
    })();
    return () => {
      active = false;
      for (const unlisten of leave) unlisten();
    };
    // once, on mount
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  function onChatEvent(payload: unknown) {
    const event = payload as { type?: string; message?: ChatMessage } | null;
    if (!event || event.type !== 'message' || !event.message) return;
    const message = event.message;
    live.current = rememberLive(live.current, message);
    const running = !isTerminal(message.status);
    setSnapshot((previous) => ({
      ...previous,
      chats: previous.chats.map((chat) => (chat.id === message.chat_id ? { ...chat, busy: running } : chat)),
    }));
    setConversation((open) => {
      if (!open || open.chat.id !== message.chat_id) return open;
      const index = open.messages.findIndex((m) => m.id === message.id);
      const messages = index < 0 ? [...open.messages, message] : open.messages.map((m, i) => (i === index ? message : m));
      return { ...open, messages, chat: { ...open.chat, busy: running } };
    });
    if (stick.current) nextFrame(scrollToEnd);
  }

  async function onCloseRequested() {
    try {
      await flushDraft();
      const current = await invokeChat<Snapshot>({ op: 'snapshot' });
      if (current.chats.some((chat) => chat.busy)) setConfirmation({ type: 'quit' });
      else await invokeChat({ op: 'close_app' });
    } catch (failure) {
      fail(failure);
    }
  }

  function onDrag(payload: DragPayload) {
    if (dialogOpen.current) {
      setDragging(false);
      return;
    }
    if (payload.type === 'over') setDragging(true);
    else if (payload.type === 'leave') setDragging(false);
    else if (payload.type === 'drop') {
      setDragging(false);
      const open = conversationRef.current;
      if (open && payload.paths?.length) void attach(open.chat.id, { op: 'import_files', chat_id: open.chat.id, paths: payload.paths });
    }
  }

  async function attach(chatId: string, request: Record<string, unknown>) {
    try {
      const attachments = await invokeChat<AttachmentInfo[]>(request);
      setConversation((open) => (open && open.chat.id === chatId ? { ...open, attachments } : open));
    } catch (failure) {
      fail(failure);
    }
  }

  // Discovery refresh while connected: every 30 s and on focus, one request at a time.
  const connectionId = snapshot.connection?.id ?? null;
  useEffect(() => {
    if (!connectionId) return;
    let inFlight = false;
    let active = true;
    const refresh = async () => {
      if (inFlight) return;
      inFlight = true;
      try {
        const discovery = await invokeChat<Discovery>({ op: 'discover' });
        if (active && snapshotRef.current.connection?.id === connectionId) setSnapshot((previous) => ({ ...previous, discovery }));
      } catch {
        if (active && snapshotRef.current.connection?.id === connectionId) {
          setSnapshot((previous) => (previous.discovery ? { ...previous, discovery: { ...previous.discovery, connected: false } } : previous));
        }
      } finally {
        inFlight = false;
      }
    };
    const timer = setInterval(refresh, 30_000);
    window.addEventListener('focus', refresh);
    return () => {
      active = false;
      clearInterval(timer);
      window.removeEventListener('focus', refresh);
    };
  }, [connectionId]);

  // Theme and document language.
  useEffect(() => {
    const root = document.documentElement;
    const theme = snapshot.preferences.theme;
    root.dataset.theme = theme;
    root.style.colorScheme = theme === 'system' ? 'light dark' : theme;
    root.lang = language;
  }, [snapshot.preferences.theme, language]);

  // Global shortcuts.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (dialogOpen.current) return;
      if (event.key === 'Escape') {
        setMenu(null);
        setActionMenu(null);
        setSearch(null);
        return;
      }
      if (!event.ctrlKey && !event.metaKey) return;
      const key = event.key.toLowerCase();
      if (key === 'n') {
        event.preventDefault();
        void newChat();
      } else if (key === 'k') {
        event.preventDefault();
        setSearch('');
        setTimeout(() => searchField.current?.focus(), 0);
      } else if (key === ',') {
        event.preventDefault();
        openSettings('general');
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [newChat, openSettings]);

  // A press outside the composer closes its menu.
  useEffect(() => {
    if (!menu) return;
    const onPress = (event: MouseEvent) => {
      if (!composer.current?.contains(event.target as Node)) setMenu(null);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menu]);

  // The text area follows its content between 46 and 180 px.
  useEffect(() => {
    const area = textArea.current;
    if (!area) return;
    area.style.height = 'auto';
    area.style.height = `${Math.min(180, Math.max(46, area.scrollHeight))}px`;
  }, [draft, conversation?.chat.id]);

  function changeDraft(text: string) {
    setDraft(text);
    if (autosave.current) clearTimeout(autosave.current);
    autosave.current = null;
    const open = conversationRef.current;
    if (open) {
      const id = open.chat.id;
      autosave.current = setTimeout(() => {
        autosave.current = null;
        saveDraft(id, text).catch(fail);
      }, 300);
    }
  }

  const sendDisabled =
    loading || !conversation || bindingChanged || sending || (draft.trim() === '' && conversation.attachments.length === 0) ||
    !currentModel || currentModel.can_submit === false;

  async function send() {
    const open = conversationRef.current;
    if (!open || busy || bindingChanged || sending) return;
    setSending(true);
    setError('');
    try {
      await flushDraft();
      const reply = await invokeChat<SendReply>({ op: 'send', chat_id: open.chat.id, text: draftRef.current });
      const messages = mergeLive(reply.detail.messages, live.current);
      const running = messages.some((m) => !isTerminal(m.status));
      if (conversationRef.current?.chat.id === open.chat.id) {
        setConversation({ chat: { ...reply.detail.chat, busy: running }, messages, has_older: reply.detail.has_older, attachments: reply.detail.attachments });
        setDraft('');
      }
      setSnapshot((previous) => ({
        ...previous,
        chats: reply.chats.map((chat) => (chat.id === open.chat.id ? { ...chat, busy: running } : chat)),
      }));
      stick.current = true;
      nextFrame(() => {
        scrollToEnd();
        textArea.current?.focus();
      });
    } catch (failure) {
      fail(failure);
    } finally {
      setSending(false);
    }
  }

  function onComposerKey(event: ReactKeyboardEvent<HTMLTextAreaElement>) {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (!sendDisabled && !busy) void send();
  }

  async function loadOlder() {
    const open = conversationRef.current;
    if (!open || !open.messages.length) return;
    try {
      const older = await invokeChat<Detail>({ op: 'detail', chat_id: open.chat.id, before: open.messages[0].ordinal });
      setConversation((current) =>
        current && current.chat.id === open.chat.id
          ? { ...current, messages: [...mergeLive(older.messages, live.current), ...current.messages], has_older: older.has_older }
          : current,
      );
    } catch (failure) {
      fail(failure);
    }
  }

  async function showPreview(chatId: string, messageId: string | null, file: AttachmentInfo) {
    try {
      setPreview(await invokeChat<{ name: string; url: string }>({ op: 'preview', chat_id: chatId, message_id: messageId, file_id: file.id }));
    } catch (failure) {
      fail(failure);
    }
  }

  async function confirm(current: Confirmation) {
    try {
      if (current.type === 'quit') {
        await closeApp();
        return;
      }
      if (current.type === 'delete') {
        const chats = await invokeChat<ChatSummary[]>({ op: 'delete_chat', chat_id: current.chat.id });
        setSnapshot((previous) => ({ ...previous, chats }));
        if (conversationRef.current?.chat.id === current.chat.id) {
          setConversation(null);
          conversationRef.current = null;
          setDraft('');
          draftRef.current = '';
          if (chats.length) await selectChat(chats[0].id);
          else await newChat();
        }
      } else if (current.type === 'clear') {
        await invokeChat({ op: 'clear_history' });
        setSnapshot((previous) => ({ ...previous, chats: [] }));
        setConversation(null);
        conversationRef.current = null;
        setDraft('');
        draftRef.current = '';
        await newChat();
      } else if (current.type === 'copy') {
        const open = conversationRef.current;
        if (open) {
          const chat = await invokeChat<ChatSummary>({ op: 'clone_chat', chat_id: open.chat.id });
          setSnapshot((previous) => ({ ...previous, chats: [chat, ...previous.chats] }));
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
  }

  async function refuseUpdate() {
    try {
      await invokeChat({ op: 'refuse_update' });
      setUpdatePrompt(false);
    } catch (failure) {
      fail(failure);
    }
  }

  async function acceptUpdate() {
    try {
      const requested = await invokeChat<boolean>({ op: 'update_requested' });
      if (!requested) {
        setUpdatePrompt(false);
        return;
      }
      await closeApp();
    } catch (failure) {
      fail(failure);
    }
  }

  const onLink = useCallback((url: string) => setConfirmation({ type: 'external', url }), []);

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
            onClick={() => void attach(chatId, { op: 'remove_attachment', chat_id: chatId, file_id: file.id })}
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
          onScroll={(event) => {
            const area = event.currentTarget;
            stick.current = area.scrollHeight - area.scrollTop - area.clientHeight < 110;
          }}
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
                <button type="button" className="send" aria-label={t('stop')} title={t('stop')} onClick={() => conversation && invokeChat({ op: 'stop', chat_id: conversation.chat.id }).catch(fail)}>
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

  function pickFiles(category: string, label: string) {
    const open = conversationRef.current;
    setMenu(null);
    setError('');
    if (open) void attach(open.chat.id, { op: 'pick_files', chat_id: open.chat.id, category, label });
  }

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
