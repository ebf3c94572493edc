import { useEffect, type RefObject } from 'react';
import type { SettingsTab } from '../settings/Settings';

export interface ShortcutOptions {
  dialogOpen: RefObject<boolean>;
  closeMenus: () => void;
  setSearch: (search: string | null) => void;
  openSearch: () => void;
  newChat: () => Promise<void>;
  openSettings: (tab: SettingsTab) => void;
}

// The window's shortcuts, none of which acts behind a dialog: Escape closes the menus and the search,
// Ctrl+N starts a conversation, Ctrl+K searches, Ctrl+, opens the settings.
export function useShortcuts({ dialogOpen, closeMenus, setSearch, openSearch, newChat, openSettings }: ShortcutOptions) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (dialogOpen.current) return;
      if (event.key === 'Escape') {
        closeMenus();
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
        openSearch();
      } else if (key === ',') {
        event.preventDefault();
        openSettings('general');
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [closeMenus, dialogOpen, newChat, openSearch, openSettings, setSearch]);
}
