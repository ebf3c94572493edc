import { useState, type RefObject } from 'react';
import { invokeChat, type DragPayload } from '../bridge';
import type { Translate } from '../i18n';
import type { AttachmentInfo } from '../records';
import type { Preview } from './useDialogs';
import type { Menu } from './useMenus';
import type { Conversation } from './useOpenConversation';

export interface AttachmentOptions {
  t: Translate;
  conversationRef: RefObject<Conversation | null>;
  changeOpen: (chatId: string, change: (open: Conversation) => Conversation) => void;
  dialogOpen: RefObject<boolean>;
  setPreview: (preview: Preview) => void;
  setMenu: (menu: Menu) => void;
  setError: (code: string) => void;
  fail: (failure: unknown) => void;
}

// The draft's files: picked from the files menu, dropped on the window, removed from a chip; and an
// attached image shown large.
export function useAttachments({ t, conversationRef, changeOpen, dialogOpen, setPreview, setMenu, setError, fail }: AttachmentOptions) {
  const [dragging, setDragging] = useState(false);

  // Each reply is the draft's attachment list of the chat it was asked for.
  async function attach(chatId: string, request: Record<string, unknown>) {
    try {
      const attachments = await invokeChat<AttachmentInfo[]>(request);
      changeOpen(chatId, (open) => ({ ...open, attachments }));
    } catch (failure) {
      fail(failure);
    }
  }

  function pickFiles(category: string, label: string) {
    const open = conversationRef.current;
    setMenu(null);
    setError('');
    // The dialog's window says what it is for; its filter is named by the label.
    if (open) void attach(open.chat.id, { op: 'pick_files', chat_id: open.chat.id, category, label, title: t('pickFilesTitle', { kind: label }) });
  }

  function removeAttachment(chatId: string, file: AttachmentInfo) {
    void attach(chatId, { op: 'remove_attachment', chat_id: chatId, file_id: file.id });
  }

  // The web view's drag and drop; behind a dialog a drag only clears the overlay.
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

  async function showPreview(chatId: string, messageId: string | null, file: AttachmentInfo) {
    try {
      setPreview(await invokeChat<Preview>({ op: 'preview', chat_id: chatId, message_id: messageId, file_id: file.id }));
    } catch (failure) {
      fail(failure);
    }
  }

  return { dragging, pickFiles, removeAttachment, onDrag, showPreview };
}
