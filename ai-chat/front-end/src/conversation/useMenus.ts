import { useCallback, useEffect, useRef, useState } from 'react';

export type Menu = 'model' | 'files' | null;

// What Escape closes: the composer's menu, a chat's action menu and the search field of the sidebar.
export function useMenus() {
  const [menu, setMenu] = useState<Menu>(null);
  const [actionMenu, setActionMenu] = useState<string | null>(null);
  const [search, setSearch] = useState<string | null>(null);
  const composerArea = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);

  // A press outside the composer closes its menu.
  useEffect(() => {
    if (!menu) return;
    const onPress = (event: MouseEvent) => {
      if (!composerArea.current?.contains(event.target as Node)) setMenu(null);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menu]);

  const closeMenus = useCallback(() => {
    setMenu(null);
    setActionMenu(null);
  }, []);

  const focusSearch = useCallback(() => setTimeout(() => searchField.current?.focus(), 0), []);
  const openSearch = useCallback(() => {
    setSearch('');
    focusSearch();
  }, [focusSearch]);
  const toggleSearch = useCallback(() => {
    setSearch((value) => (value === null ? '' : null));
    focusSearch();
  }, [focusSearch]);

  return { menu, setMenu, actionMenu, setActionMenu, search, setSearch, composerArea, searchField, closeMenus, openSearch, toggleSearch };
}
