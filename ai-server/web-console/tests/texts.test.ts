import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { dictionaries, fillText, languageCodes, makeTexts, resolveConsoleLanguage, textOf } from "../src/frame/texts";

const localeNames = {
  cs: "Čeština", da: "Dansk", de: "Deutsch", en: "English", es: "Español", fr: "Français", hr: "Hrvatski",
  it: "Italiano", lt: "Lietuvių", nl: "Nederlands", pl: "Polski", pt: "Português", ro: "Română", sv: "Svenska",
} as const;

const placeholdersOf = (text: string) => [...text.matchAll(/\{[a-z]+\}/g)].map((m) => m[0]).sort();

// Key order as written in each file, not as the parsed object happens to hold it.
const keysInFile = (code: string) =>
  [...readFileSync(join(__dirname, "../src/locales", `${code}.json`), "utf8").matchAll(/^\s*"([^"]+)":/gm)].map((m) => m[1]);

describe("dictionaries", () => {
  const english = keysInFile("en");

  it.each(languageCodes)("%s holds the 747 keys of English in the same order, none empty", (code) => {
    const dictionary = dictionaries[code];
    expect(dictionary, `${code}.json is missing`).toBeDefined();
    expect(english).toHaveLength(747);
    expect(keysInFile(code)).toEqual(english);
    for (const key of english) expect(dictionary![key], `${code}/${key}`).toBeTruthy();
    expect(dictionary!.localeName).toBe(localeNames[code]);
  });

  // One kind of apostrophe in every language: the typographic one the texts use, never a typewriter's.
  it.each(languageCodes)("%s writes its apostrophes as ’ alone", (code) => {
    const dictionary = dictionaries[code] ?? {};
    expect(english.filter((key) => /\w'\w/u.test(dictionary[key] ?? ""))).toEqual([]);
  });

  it.each(languageCodes)("%s keeps the English placeholders of every text", (code) => {
    const dictionary = dictionaries[code] ?? {};
    for (const key of english)
      expect(placeholdersOf(dictionary[key] ?? ""), `${code}/${key}`).toEqual(placeholdersOf(dictionaries.en![key]));
  });
});

describe("resolving the language", () => {
  it.each([
    ["de", ["fr"], "de"],
    ["auto", ["pt-BR", "fr"], "pt"],
    ["auto", ["en-GB"], "en"],
    ["auto", ["zh-CN"], "en"],
    ["xx", ["FR-ca"], "fr"],
    [null, [], "en"],
    ["auto", ["zh", "SV"], "sv"],
  ])("choice %s with browser %j gives %s", (choice, browser, expected) => {
    expect(resolveConsoleLanguage(choice, browser)).toBe(expected);
  });
});

describe("texts", () => {
  it("fills each placeholder at its first occurrence only, as plain text", () => {
    expect(fillText("{count} of {count} at {memory}", { count: 3, memory: "$& GiB" })).toBe("3 of {count} at $& GiB");
  });

  it("formats numbers in the page's language", () => {
    expect(makeTexts("en").t("hw.cores", { count: makeTexts("en").number(8) })).toBe("8 physical cores");
    expect(makeTexts("de").number(1234.5, 1)).toBe("1.234,5");
  });

  it("fails on a missing key, naming language and key, without falling back", () => {
    expect(() => textOf("de", "ui.noSuchKey")).toThrow("Missing translation de/ui.noSuchKey");
    expect(() => makeTexts("fr").t("noSuchKey")).toThrow("Missing translation fr/ui.noSuchKey");
  });
});

describe("French spacing", () => {
  it("sets no plain space before ; : ! ? or inside « », so that no line begins with the sign", () => {
    const texts = makeTexts("fr");
    const loose = keysInFile("fr").filter((key) => /\s[;:!?»]|«\s/u.test(texts.full(key).replace(/[\u00a0\u202f]/g, "")));
    expect(loose).toEqual([]);
  });
});
