// Builds the shared "ui." dictionary of the chat from the console's dictionaries: the keys the chat
// uses, each console language's localeName, and the chat's own additions. A missing text fails the build.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const LANGUAGES = ['cs', 'da', 'de', 'en', 'es', 'fr', 'hr', 'it', 'lt', 'nl', 'pl', 'pt', 'ro', 'sv'];

const here = dirname(fileURLToPath(import.meta.url));
const frontEnd = join(here, '..');

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

export function buildSharedTexts(consoleLocales, keys, addition) {
  const problems = [];
  const result = {};
  for (const code of LANGUAGES) {
    let source = {};
    try {
      source = readJson(join(consoleLocales, `${code}.json`));
    } catch (error) {
      problems.push(`${code}: console dictionary unreadable (${error.code ?? error.message})`);
    }
    const own = addition[code] ?? {};
    const texts = {};
    for (const key of ['localeName', ...keys]) {
      const text = Object.hasOwn(own, key) ? own[key] : source[key];
      if (typeof text !== 'string' || text === '') problems.push(`${code}/${key}`);
      else texts[key] = text;
    }
    result[code] = texts;
  }
  return { result, problems };
}

function main() {
  const consoleLocales = process.argv[2] ?? join(frontEnd, '..', '..', 'ai-server', 'web-console', 'src', 'locales');
  const output = process.argv[3] ?? join(frontEnd, 'src', 'generated', 'shared-texts.json');
  const keys = readJson(join(frontEnd, 'locales', 'shared-keys.json'));
  const addition = readJson(join(frontEnd, 'locales', 'shared-addition.json'));
  const { result, problems } = buildSharedTexts(consoleLocales, keys, addition);
  if (problems.length) {
    console.error(`Missing shared texts (${problems.length}): ${problems.slice(0, 20).join(', ')}`);
    process.exit(1);
  }
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, JSON.stringify(result));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
