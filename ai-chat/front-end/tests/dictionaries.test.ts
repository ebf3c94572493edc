import { describe, expect, it } from 'vitest';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LANGUAGES } from '../src/i18n';
// @ts-expect-error the generator is a plain module of the build
import { buildSharedTexts } from '../scripts/shared-texts.mjs';

const root = join(__dirname, '..');
const read = (path: string) => JSON.parse(readFileSync(join(root, path), 'utf8'));
const placeholders = (text: string) => [...text.matchAll(/\{[A-Za-z0-9_]+\}/g)].map((m) => m[0]).sort();

describe('chat dictionaries', () => {
  const english: Record<string, string> = read('locales/en.json');

  it.each(LANGUAGES.map((code) => [code]))('%s has the English keys, no empty text, the same placeholders', (code) => {
    const dictionary: Record<string, string> = read(`locales/${code}.json`);
    expect(Object.keys(dictionary).sort()).toEqual(Object.keys(english).sort());
    for (const [key, text] of Object.entries(dictionary)) {
      expect(typeof text === 'string' && text.trim() !== '', `${code}/${key}`).toBe(true);
      expect(placeholders(text), `${code}/${key}`).toEqual(placeholders(english[key]));
    }
  });

  // One kind of apostrophe in every language: the typographic one the texts use, never a typewriter's.
  it.each(LANGUAGES.map((code) => [code]))('%s writes its apostrophes as ’ alone', (code) => {
    const dictionary: Record<string, string> = read(`locales/${code}.json`);
    expect(Object.entries(dictionary).filter(([, text]) => /\w'\w/u.test(text)).map(([key]) => key)).toEqual([]);
  });

  it('the chat additions to the shared texts exist in every language', () => {
    const addition = read('locales/shared-addition.json');
    for (const code of LANGUAGES) {
      expect(Object.keys(addition[code]).sort()).toEqual(['ui.connected', 'ui.hw.explanation']);
      expect(Object.values(addition[code]).every((text) => typeof text === 'string' && text !== '')).toBe(true);
    }
  });
});

describe('shared texts generator', () => {
  function fixture(texts: Record<string, Record<string, string>>) {
    const folder = mkdtempSync(join(tmpdir(), 'shared-texts-'));
    mkdirSync(folder, { recursive: true });
    for (const [code, dictionary] of Object.entries(texts)) writeFileSync(join(folder, `${code}.json`), JSON.stringify(dictionary));
    return folder;
  }
  const full = Object.fromEntries(LANGUAGES.map((code) => [code, { localeName: code.toUpperCase(), 'ui.model': `model ${code}`, 'ui.unused': 'x' }]));
  const addition = Object.fromEntries(LANGUAGES.map((code) => [code, { 'ui.connected': `on ${code}` }]));

  it('takes the listed keys and localeName, and the chat additions', () => {
    const { result, problems } = buildSharedTexts(fixture(full), ['ui.model', 'ui.connected'], addition);
    expect(problems).toEqual([]);
    expect(result.de).toEqual({ localeName: 'DE', 'ui.model': 'model de', 'ui.connected': 'on de' });
  });

  it('reports a missing file, key or empty text', () => {
    const broken = { ...full, fr: { ...full.fr, 'ui.model': '' } } as Record<string, Record<string, string>>;
    delete broken.sv;
    const { problems } = buildSharedTexts(fixture(broken), ['ui.model', 'ui.connected'], addition);
    expect(problems).toContain('fr/ui.model');
    expect(problems.some((p: string) => p.startsWith('sv: console dictionary unreadable'))).toBe(true);
  });
});
