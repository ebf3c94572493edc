import { useEffect } from 'react';
import { DatabaseZap } from 'lucide-react';
import { errorKey, resolveLanguage } from './i18n';
import { translatorFor } from './texts';

export interface StartupFailureInfo {
  code: string;
  file: string;
}

// A start that could not open the history: the shell names it in the page's address,
// "?startup_failure=CODE&file=PATH".
export function startupFailure(search: string): StartupFailureInfo | null {
  const query = new URLSearchParams(search);
  const code = query.get('startup_failure');
  if (!code || !/^[A-Za-z0-9_]{1,128}$/.test(code)) return null;
  return { code, file: query.get('file') ?? '' };
}

// What happened and where the file is; the window's own close button ends the program.
export function StartupFailure({ failure }: { failure: StartupFailureInfo }) {
  const language = resolveLanguage('auto', navigator.languages ?? [navigator.language]);
  const t = translatorFor(language);
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = 'system';
    root.style.colorScheme = 'light dark';
    root.lang = language;
  }, [language]);
  const key = errorKey(failure.code);
  return (
    <main className="startup-failure" role="alert">
      <DatabaseZap size={40} aria-hidden />
      <h1>{t('startFailed')}</h1>
      {key !== 'requestError' ? <p>{t(key)}</p> : null}
      <p>{t('startFailedFile')}</p>
      <code className="startup-file">{failure.file}</code>
      <details>
        <summary>{t('details')}</summary>
        <code>{failure.code}</code>
      </details>
    </main>
  );
}
