import { describe, expect, it } from 'vitest';
import { contextText, errorKey, makeTranslator, overflowsContext, refusalText, resolveLanguage } from '../src/i18n';
import chatEnglish from '../locales/en.json';
import consoleEnglish from '../../../ai-server/web-console/src/locales/en.json';

describe('resolveLanguage', () => {
  it.each([
    ['auto', ['fr-CA', 'en-US'], 'fr'],
    ['auto', ['pt-BR'], 'pt'],
    ['auto', ['zh-CN', 'ja'], 'en'],
    ['auto', [], 'en'],
    ['de', ['fr-CA'], 'de'],
    ['xx', ['SV-se'], 'sv'],
  ])('%s with %j gives %s', (preference, preferred, expected) => {
    expect(resolveLanguage(preference, preferred)).toBe(expected);
  });
});

describe('translate', () => {
  const chat = { en: { send: 'Send', only: 'English only', hole: 'English hole' }, de: { send: 'Senden', hole: '' } };
  const shared = {
    en: { 'ui.cfg.candidate': 'Currently testing ngl = {layers}', 'ui.send': 'Send shared' },
    de: { 'ui.cfg.candidate': 'Teste ngl = {layers}' },
  };
  const t = makeTranslator('de', chat, shared);

  it('looks up the language, then English, then answers the key', () => {
    expect(t('send')).toBe('Senden');
    expect(t('only')).toBe('English only');
    expect(t('hole')).toBe('English hole');
    expect(t('absent')).toBe('absent');
  });

  it('keeps "ui." keys and chat keys in their own dictionaries', () => {
    expect(t('ui.send')).toBe('Send shared');
    expect(t('ui.only')).toBe('ui.only');
  });

  it('fills placeholders, leaving nothing for an absent or null parameter', () => {
    expect(t('ui.cfg.candidate', { layers: 12 })).toBe('Teste ngl = 12');
    const english = makeTranslator('en', chat, shared);
    expect(english('ui.cfg.candidate')).toBe('Currently testing ngl = ');
    expect(english('ui.cfg.candidate', { layers: null })).toBe('Currently testing ngl = ');
  });
});

describe('errorKey', () => {
  it.each([
    ['SERVER_INCOMPATIBLE', 'serverIncompatible'],
    ['QUEUE_FULL', 'serverBusy'],
    ['SERVER_STOPPING', 'serverStopped'],
    ['CONNECTION_INTERRUPTED', 'connectionInterrupted'],
    ['ENGINE_START_FAILED', 'engineStartFailed'],
    ['ENGINE_START_TIMEOUT', 'engineStartFailed'],
    ['FILE_CLIENT_KEY_REQUIRED', 'connectionRequired'],
    ['REASONING_CLIENT_KEY_REQUIRED', 'connectionRequired'],
    ['INVALID_CONTEXT_WINDOW', 'contextExceeded'],
    // What is too large, each its own way out.
    ['CONTEXT_EXCEEDED', 'contextTooSmall'],
    ['INPUT_FILE_LIMIT', 'fileLimit'],
    ['IMAGE_LIMIT', 'imageLimit'],
    ['CONVERSATION_TOO_LARGE', 'conversationTooLarge'],
    ['REQUEST_BODY_TOO_LARGE', 'conversationTooLarge'],
    ['REQUEST_TOO_LARGE', 'requestTooLarge'],
    ['MODEL_NOT_FOUND', 'modelUnavailable'],
    ['SERVER_TIMEOUT', 'unreachable'],
    ['APP_CLOSE_TIMEOUT', 'unreachable'],
    ['INVALID_CLIENT_KEY', 'permissionDenied'],
    ['INVALID_CREDENTIALS', 'ui.auth.invalidCredentials'],
    ['VAULT_UNAVAILABLE', 'vaultRefused'],
    ['OPERATION_ADMISSION_UNKNOWN', 'operationUncertain'],
    ['ACTIVE_CHAT_LIMIT', 'maxActive'],
    ['CHAT_CONNECTION_CHANGED', 'bindingChanged'],
    ['UNSUPPORTED_FILE_TYPE', 'unsupportedAttachment'],
    ['ATTACHMENT_LIMIT_REACHED', 'unsupportedAttachment'],
    ['LOCAL_DATABASE_CORRUPT', 'historyCorrupt'],
    ['HISTORY_BUSY', 'historyBusy'],
    ['LOCAL_DISK_FULL', 'diskFull'],
    ['LOCAL_DATABASE_CANNOT_OPEN', 'historyCannotOpen'],
    ['LOCAL_STORAGE_READ_ONLY', 'storageReadOnly'],
    ['HISTORY_VERSION_TOO_NEW', 'historyTooNew'],
    ['LOCAL_DATABASE_UNAVAILABLE', 'requestError'],
    ['LOCAL_OPERATION_FAILED', 'requestError'],
    ['server_incompatible', 'requestError'],
  ])('%s gives %s', (code, key) => {
    expect(errorKey(code)).toBe(key);
  });

  it.each([
    ['COUNT_UNQUALIFIED', 400, 'countUnqualified'],
    // The chat's own refusal of an image, before anything is sent; the build's missing catalog service.
    ['IMAGE_COUNT_UNQUALIFIED', null, 'imageCountUnqualified'],
    ['KELDO_CREDENTIAL_MISSING', 503, 'catalogNotSetUp'],
    ['ACCESS_DENIED', 401, 'keyRefused'],
    ['INVALID_CLIENT_KEY', 401, 'keyRefused'],
    ['ACCESS_DENIED', 403, 'permissionDenied'],
    ['ACCESS_DENIED', null, 'permissionDenied'],
    ['FILE_CLIENT_KEY_REQUIRED', 401, 'connectionRequired'],
    ['INVALID_CREDENTIALS', 401, 'ui.auth.invalidCredentials'],
    ['MODEL_NOT_FOUND', 404, 'modelUnavailable'],
  ])('%s with status %j gives %s', (code, status, key) => {
    expect(errorKey(code, status)).toBe(key);
  });

  // The public catalog's sources fail as the console words them: each source's failure, the one
  // repository the hub keeps gated, the engine's release without a build or a digest for this machine,
  // and an engine that cannot run there.
  it.each([
    ['HUB_UNAVAILABLE', 503, 'hubUnreachable'],
    ['HUB_RATE_LIMITED', 503, 'hubRateLimited'],
    ['HUB_REFUSED', 503, 'hubRefused'],
    ['INVALID_HUB_LISTING', 503, 'hubRefused'],
    // The release list is no hub: the console's words for it.
    ['ENGINE_RELEASES_UNAVAILABLE', 503, 'ui.mc.releasesUnreachable'],
    ['ENGINE_RELEASES_RATE_LIMITED', 503, 'ui.mc.releasesRateLimited'],
    ['ENGINE_RELEASES_REFUSED', 503, 'ui.mc.releasesRefused'],
    ['INVALID_ENGINE_RELEASE', 503, 'ui.mc.releasesRefused'],
    ['ENGINE_RELEASES_TOKEN_REFUSED', 503, 'ui.mc.releasesTokenRefused'],
    ['CATALOG_REPOSITORY_LIMIT', 409, 'ui.mc.repositoryLimit'],
    ['HUB_REPOSITORY_TOO_LARGE', null, 'ui.mc.repositoryTooLarge'],
    ['MODEL_UNCHECKED', null, 'ui.mc.modelUnchecked'],
    ['HUB_REPOSITORY_GATED', 403, 'repositoryGated'],
    ['HUB_REPOSITORY_NOT_FOUND', 404, 'ui.mc.repositoryNotFound'],
    ['HUB_TOKEN_REFUSED', 503, 'ui.mc.tokenRefused'],
    ['MODEL_NOT_CHAT', null, 'ui.mc.modelNotChat'],
    ['ENGINE_ASSET_MISSING', null, 'engineAssetMissing'],
    ['ENGINE_DIGEST_MISSING', null, 'engineDigestMissing'],
    ['ENGINE_CANNOT_RUN', 400, 'engineCannotRun'],
    // The codes of the public catalog that are no failure of a source keep the plain words.
    ['HUB_NO_GGUF_FILES', null, 'operationFailed'],
    ['PUBLIC_ADDRESS_REFUSED', 400, 'operationFailed'],
  ])('the public catalog: %s with status %j gives %s', (code, status, key) => {
    expect(errorKey(code, status, false)).toBe(key);
    const english = makeTranslator('en', { en: chatEnglish }, { en: consoleEnglish });
    expect(english(key)).not.toBe(key);
  });

  // A model's or a connection's test keeps no conversation: its words do not say one was kept.
  it.each([
    ['LOCAL_OPERATION_FAILED', null, 'operationFailed'],
    ['QUEUE_FULL', 503, 'serverBusyRetry'],
    ['ENGINE_START_FAILED', 503, 'engineStartFailedTest'],
    ['SERVER_STOPPING', 503, 'serverStoppedTest'],
    ['CONNECTION_INTERRUPTED', null, 'connectionLost'],
    ['CONTEXT_EXCEEDED', 400, 'limitExceeded'],
    ['ACCESS_DENIED', 401, 'keyRefused'],
    ['SERVER_UNREACHABLE', null, 'unreachable'],
  ])('outside a conversation, %s with status %j gives %s', (code, status, key) => {
    expect(errorKey(code, status, false)).toBe(key);
    const english = makeTranslator('en', { en: chatEnglish }, {});
    expect(english(key)).not.toMatch(/conversation/i);
  });
});

describe('French spacing', () => {
  it('keeps the signs after a space with the word before them, and leaves what was typed as it is', () => {
    const t = makeTranslator('fr', { fr: { line: 'Fichier « {file} » : refusé ; pourquoi ? Voilà !' } }, {});
    expect(t('line', { file: 'a ; b' })).toBe('Fichier «\u00a0a ; b\u00a0»\u00a0: refusé\u202f; pourquoi\u202f? Voilà\u202f!');
    expect(makeTranslator('en', { en: { line: 'A ; b' } }, {})('line')).toBe('A ; b');
  });
});

describe('a refused attachment', () => {
  const t = makeTranslator('en', { en: { fileMissing: 'no {file}', fileNameInvalid: 'bad {file}' } }, {});
  it.each([
    ['ATTACHMENT_SOURCE_MISSING', 'no a.txt'],
    ['INVALID_FILENAME', 'bad a.txt'],
    ['LOCAL_STORAGE_UNAVAILABLE', null],
  ])('%s reads %j', (code, text) => {
    expect(refusalText(t, { code, file: 'a.txt' } as never, 'en', [])).toBe(text);
  });
});

// A turn refused for a context too small names what was too large, by what the turn answered.
describe('what is too large for the model', () => {
  const t = makeTranslator('en', { en: chatEnglish }, {});
  const notes = { id: 'f1', name: 'notes.txt', bytes: 3_000_000, kind: 'text' };
  const photo = { id: 'f2', name: 'photo.png', bytes: 3_000_000, kind: 'image' };
  const facts = { files: [], first: true, model: 'qwen', context: 8192, language: 'en' };
  it.each([
    ['its text file', { files: [notes, photo] },
      '“notes.txt” (2,930 KiB) with this message is more than qwen takes in one request: its context holds 8,192 tokens. Attach a smaller file or a part of it, or choose a model with a longer context.'],
    ['a first message without files', { files: [photo] },
      'This message is longer than qwen takes in one request: its context holds 8,192 tokens. Shorten it, or choose a model with a longer context.'],
    ['a later message without files', { first: false },
      'The conversation has grown beyond what qwen takes in one request: its context holds 8,192 tokens. Start a new chat (this one is kept), or choose a model with a longer context.'],
  ])('names %s', (_, change, text) => {
    expect(contextText(t, 'CONTEXT_EXCEEDED', { ...facts, ...change })).toBe(text);
  });

  it('leaves other refusals, and a model of unknown context, to the plain words', () => {
    expect(contextText(t, 'INPUT_FILE_LIMIT', { ...facts, files: [notes] })).toBeNull();
    expect(contextText(t, 'CONTEXT_EXCEEDED', { ...facts, context: null })).toBeNull();
  });

  it.each([
    [131_072, 'text', false],
    [131_073, 'text', true],
    [10_000_000, 'image', false],
  ])('a file of %i bytes (%s) overflows a context of 8,192 tokens: %s', (bytes, kind, overflows) => {
    expect(overflowsContext({ id: 'f', name: 'f', bytes, kind }, 8192)).toBe(overflows);
  });
});
