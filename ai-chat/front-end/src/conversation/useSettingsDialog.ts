import { useCallback, type RefObject } from 'react';
import type { Translate } from '../i18n';
import type { Snapshot } from '../records';
import type { SettingsTab } from '../settings/Settings';
import type { Conversation } from './useOpenConversation';

// The settings module loads when the dialog first opens.
const loadSettings = () => import('../settings/Settings');

export interface SettingsDialogOptions {
  t: Translate;
  snapshotRef: RefObject<Snapshot>;
  stateRead: RefObject<Promise<void> | null>;
  takeSaved: (next: Snapshot) => void;
  reread: () => Promise<void>;
  conversationRef: RefObject<Conversation | null>;
  // Defined after the dialog's opener, which the new conversation and the clearing need in turn.
  startChat: RefObject<() => Promise<void>>;
  clearHistory: RefObject<() => Promise<void>>;
  fail: (failure: unknown) => void;
}

// Opens the settings dialog at a tab, on the stored state once it is read; `connect` opens the
// connection dialog over it at once.
export function useSettingsDialog({ t, snapshotRef, stateRead, takeSaved, reread, conversationRef, startChat, clearHistory, fail }: SettingsDialogOptions) {
  return useCallback(
    (tab: SettingsTab, connect = false) => {
      Promise.all([loadSettings(), stateRead.current]).then(
        ([{ showSettings }]) =>
          showSettings({
            snapshot: snapshotRef.current,
            t,
            initialTab: tab,
            connect,
            onSaved: (next) => {
              takeSaved(next);
              // A first connection starts its first conversation, once the dialog has given the keys
              // back: the composer takes them then.
              if (!conversationRef.current && next.connection) setTimeout(() => void startChat.current(), 0);
            },
            // Asked in the dialog, which has closed by now.
            onClearHistory: () => void clearHistory.current(),
            onClose: () => void reread(),
          }),
        fail,
      );
    },
    [clearHistory, conversationRef, fail, reread, snapshotRef, startChat, stateRead, t, takeSaved],
  );
}
