import { useCallback, type RefObject } from 'react';
import type { Translate } from '../i18n';
import type { Snapshot } from '../records';
import type { SettingsTab } from '../settings/Settings';
import type { Confirmation } from './useDialogs';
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
  // Defined after the dialog's opener, which the new conversation needs in turn.
  startChat: RefObject<() => Promise<void>>;
  askToClear: (confirmation: Confirmation) => void;
  fail: (failure: unknown) => void;
}

// Opens the settings dialog at a tab, on the stored state once it is read; `connect` opens the
// connection dialog over it at once.
export function useSettingsDialog({ t, snapshotRef, stateRead, takeSaved, reread, conversationRef, startChat, askToClear, fail }: SettingsDialogOptions) {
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
              // A first connection starts its first conversation.
              if (!conversationRef.current && next.connection) void startChat.current();
            },
            onClearHistory: () => askToClear({ type: 'clear' }),
            onClose: () => void reread(),
          }),
        fail,
      );
    },
    [askToClear, conversationRef, fail, reread, snapshotRef, startChat, stateRead, t, takeSaved],
  );
}
