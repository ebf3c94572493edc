import { useEffect, useState } from "react";
import { browserLanguages, localeChangeEvent, localeKey, resolveConsoleLanguage, type LanguageCode } from "./texts";

/** The resolved language, following the stored choice and the browser's preferences. */
export function useResolvedLanguage(): LanguageCode {
  const resolve = () => resolveConsoleLanguage(localStorage.getItem(localeKey), browserLanguages());
  const [language, setLanguage] = useState<LanguageCode>(resolve);
  useEffect(() => {
    const update = () => setLanguage(resolve());
    window.addEventListener("languagechange", update);
    window.addEventListener(localeChangeEvent, update);
    return () => {
      window.removeEventListener("languagechange", update);
      window.removeEventListener(localeChangeEvent, update);
    };
  }, []);
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);
  return language;
}
