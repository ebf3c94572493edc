import { useEffect, useMemo } from 'react';
import { resolveLanguage, type Translate } from '../i18n';
import type { Preferences } from '../records';
import { translatorFor } from '../texts';

// The language the window speaks and its theme, from the preferences.
export function useAppearance(preferences: Preferences) {
  const language = resolveLanguage(preferences.locale, navigator.languages ?? [navigator.language]);
  const t: Translate = useMemo(() => translatorFor(language), [language]);

  // Theme and document language.
  useEffect(() => {
    const root = document.documentElement;
    const theme = preferences.theme;
    root.dataset.theme = theme;
    root.style.colorScheme = theme === 'system' ? 'light dark' : theme;
    root.lang = language;
  }, [preferences.theme, language]);

  return { language, t };
}
