import { useCallback, useRef, useState } from 'react';
import type { ChatSummary } from '../records';

export type Confirmation =
  | { type: 'quit' } | { type: 'clear' } | { type: 'copy' }
  | { type: 'external'; url: string } | { type: 'delete'; chat: ChatSummary };
export interface Rename { chat: ChatSummary; text: string }
export interface Preview { name: string; url: string }

// The dialogs of the main screen. The update prompt shows in front of the others, which wait behind it.
export function useDialogs() {
  const [updatePrompt, setUpdatePrompt] = useState(false);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [rename, setRename] = useState<Rename | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  // Read by the window's shortcuts and drag events, which do nothing behind a dialog.
  const dialogOpen = useRef(false);
  dialogOpen.current = updatePrompt || confirmation !== null || rename !== null || preview !== null;

  const onLink = useCallback((url: string) => setConfirmation({ type: 'external', url }), []);

  return { updatePrompt, setUpdatePrompt, confirmation, setConfirmation, rename, setRename, preview, setPreview, dialogOpen, onLink };
}
