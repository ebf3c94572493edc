// The console's dictionaries, the choice of language and the lookup of texts.
import { createContext, useContext } from "react";
import { frenchSpacing } from "./frenchSpacing";

export const languageCodes = ["cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv"] as const;
export type LanguageCode = (typeof languageCodes)[number];

export const localeKey = "tavrin-locale";
export const localeChangeEvent = "tavrin-locale-change";

type Dictionary = Record<string, string>;

const loaded = import.meta.glob<Dictionary>("../locales/*.json", { eager: true, import: "default" });

export const dictionaries: Partial<Record<LanguageCode, Dictionary>> = Object.fromEntries(
  Object.entries(loaded).map(([file, dictionary]) => [file.replace(/^.*\/([a-z]+)\.json$/, "$1"), dictionary]),
);

/** Languages of this build, in dictionary order. */
export function availableLanguages(): LanguageCode[] {
  return languageCodes.filter((code) => dictionaries[code] !== undefined);
}

function isLanguage(code: string | null | undefined): code is LanguageCode {
  return !!code && (languageCodes as readonly string[]).includes(code) && dictionaries[code as LanguageCode] !== undefined;
}

export function resolveConsoleLanguage(choice: string | null | undefined, browserLanguages: readonly string[]): LanguageCode {
  if (isLanguage(choice)) return choice;
  for (const preferred of browserLanguages) {
    const base = preferred.toLowerCase().split("-")[0];
    if (isLanguage(base)) return base;
  }
  return "en";
}

export function browserLanguages(): string[] {
  const list = navigator.languages ?? [];
  return list.length ? [...list] : navigator.language ? [navigator.language] : [];
}

/** The stored choice: a dictionary's code or "auto". */
export function storedLanguageChoice(): string {
  const stored = localStorage.getItem(localeKey);
  return isLanguage(stored) ? stored : "auto";
}

export function storeLanguageChoice(choice: string) {
  localStorage.setItem(localeKey, choice);
  window.dispatchEvent(new Event(localeChangeEvent));
}

/** A text by its full key; a missing or empty text is a fault of the build. */
export function textOf(language: LanguageCode, fullKey: string): string {
  const text = dictionaries[language]?.[fullKey];
  if (!text) throw new Error(`Missing translation ${language}/${fullKey}`);
  return language === "fr" ? frenchSpacing(text) : text;
}

/** Placeholders filled by plain substitution, each at its first occurrence only. */
export function fillText(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value));
  return out;
}

export interface Texts {
  language: LanguageCode;
  /** `ui.` + key. */
  t: (key: string, values?: Record<string, string | number>) => string;
  /** A text by its full key (the job states). */
  full: (key: string) => string;
  number: (value: number, fractionDigits?: number) => string;
  /** `ui.` + key + "." + the language's plural category of `count` ("one", "few", "many", "other"), with {count} filled. */
  counted: (key: string, count: number) => string;
}

export function makeTexts(language: LanguageCode): Texts {
  const t = (key: string, values?: Record<string, string | number>) => {
    const text = textOf(language, "ui." + key);
    return values ? fillText(text, values) : text;
  };
  const number = (value: number, fractionDigits?: number) =>
    new Intl.NumberFormat(language, fractionDigits === undefined ? {} : {
      minimumFractionDigits: fractionDigits,
      maximumFractionDigits: fractionDigits,
    }).format(value);
  const plurals = new Intl.PluralRules(language);
  return {
    language,
    t,
    full: (key) => textOf(language, key),
    number,
    counted: (key, count) => t(`${key}.${plurals.select(count)}`, { count: number(count) }),
  };
}

export const TextsContext = createContext<Texts>(makeTexts("en"));

export function useTexts(): Texts {
  return useContext(TextsContext);
}
