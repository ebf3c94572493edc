import { formatLimit, formatSize, type ShownError } from './helpers';
import type { AttachmentInfo, ModelEntry } from './records';
import { frenchSpacing } from '../../../ai-server/web-console/src/frame/frenchSpacing';
export const LANGUAGES = ['cs', 'da', 'de', 'en', 'es', 'fr', 'hr', 'it', 'lt', 'nl', 'pl', 'pt', 'ro', 'sv'] as const;
export type Language = (typeof LANGUAGES)[number];
export type Dictionary = Record<string, string>;
export type Dictionaries = Record<string, Dictionary>;
export type Translate = (key: string, params?: Record<string, unknown>) => string;

function isLanguage(code: string): code is Language {
  return (LANGUAGES as readonly string[]).includes(code);
}

export function resolveLanguage(preference: string, preferred: readonly string[]): Language {
  if (isLanguage(preference)) return preference;
  for (const entry of preferred) {
    const code = entry.toLowerCase().split('-')[0];
    if (isLanguage(code)) return code;
  }
  return 'en';
}

function lookup(dictionaries: Dictionaries, language: string, key: string): string | undefined {
  const own = dictionaries[language]?.[key];
  if (own) return own;
  const english = dictionaries.en?.[key];
  return english || undefined;
}

export function makeTranslator(language: string, chat: Dictionaries, shared: Dictionaries): Translate {
  return (key, params) => {
    const found = lookup(key.startsWith('ui.') ? shared : chat, language, key) ?? key;
    const text = language === 'fr' ? frenchSpacing(found) : found;
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name: string) => {
      const value = params?.[name];
      return value === undefined || value === null ? '' : String(value);
    });
  };
}

const PERMISSION = ['UNAUTHORIZED', 'FORBIDDEN', 'PERMISSION', 'CLIENT_KEY', 'ACCESS_DENIED', 'CSRF_REQUIRED'];

const RULES: Array<['is' | 'contains', string[], string]> = [
  ['is', ['SERVER_INCOMPATIBLE'], 'serverIncompatible'],
  // The server is there: busy, or the model's engine did not start (its code holds TIMEOUT, not a network's).
  ['is', ['QUEUE_FULL'], 'serverBusy'],
  // The server went away mid-answer: stopped, or no longer reached.
  ['is', ['SERVER_STOPPING'], 'serverStopped'],
  ['is', ['CONNECTION_INTERRUPTED'], 'connectionInterrupted'],
  ['is', ['ENGINE_START_FAILED', 'ENGINE_START_TIMEOUT'], 'engineStartFailed'],
  ['is', ['CONNECTION_REQUIRED', 'FILE_CLIENT_KEY_REQUIRED', 'REASONING_CLIENT_KEY_REQUIRED'], 'connectionRequired'],
  // What is too large, each with its way out: the model's context, the conversation's files or
  // images, one request's size, the server's memory; then a context setting that does not fit.
  ['is', ['CONTEXT_EXCEEDED'], 'contextTooSmall'],
  ['is', ['INPUT_FILE_LIMIT'], 'fileLimit'],
  ['is', ['IMAGE_LIMIT'], 'imageLimit'],
  ['contains', ['CONVERSATION_TOO_LARGE', 'BODY_TOO_LARGE'], 'conversationTooLarge'],
  ['is', ['REQUEST_TOO_LARGE'], 'requestTooLarge'],
  ['contains', ['CONTEXT'], 'contextExceeded'],
  // The model is there; the server cannot count this input exactly (an image, for one).
  ['is', ['COUNT_UNQUALIFIED'], 'countUnqualified'],
  ['is', ['IMAGE_COUNT_UNQUALIFIED'], 'imageCountUnqualified'],
  ['is', ['KELDO_CREDENTIAL_MISSING'], 'catalogNotSetUp'],
  // The public catalog's sources (the model hub, then the engine's release list) as the console words them.
  ['is', ['HUB_UNAVAILABLE'], 'hubUnreachable'],
  ['is', ['HUB_RATE_LIMITED'], 'hubRateLimited'],
  ['is', ['HUB_REFUSED', 'INVALID_HUB_LISTING'], 'hubRefused'],
  // The engine's release list is no hub: its failures in the console's words for it.
  ['is', ['ENGINE_RELEASES_UNAVAILABLE'], 'ui.mc.releasesUnreachable'],
  ['is', ['ENGINE_RELEASES_RATE_LIMITED'], 'ui.mc.releasesRateLimited'],
  ['is', ['ENGINE_RELEASES_REFUSED', 'INVALID_ENGINE_RELEASE'], 'ui.mc.releasesRefused'],
  ['is', ['ENGINE_RELEASES_TOKEN_REFUSED'], 'ui.mc.releasesTokenRefused'],
  ['is', ['CATALOG_REPOSITORY_LIMIT'], 'ui.mc.repositoryLimit'],
  ['is', ['HUB_REPOSITORY_TOO_LARGE'], 'ui.mc.repositoryTooLarge'],
  ['is', ['MODEL_UNCHECKED'], 'ui.mc.modelUnchecked'],
  ['is', ['HUB_REPOSITORY_GATED'], 'repositoryGated'],
  ['is', ['HUB_REPOSITORY_NOT_FOUND'], 'ui.mc.repositoryNotFound'],
  ['is', ['HUB_TOKEN_REFUSED'], 'ui.mc.tokenRefused'],
  ['is', ['MODEL_NOT_CHAT'], 'ui.mc.modelNotChat'],
  ['is', ['ENGINE_ASSET_MISSING'], 'engineAssetMissing'],
  ['is', ['ENGINE_DIGEST_MISSING'], 'engineDigestMissing'],
  ['is', ['ENGINE_CANNOT_RUN'], 'engineCannotRun'],
  ['contains', ['MODEL_NOT', 'MODEL_IMAGE', 'MODEL_FILE', 'CAPABILITY'], 'modelUnavailable'],
  ['contains', ['UNREACHABLE', 'TIMEOUT', 'TLS', 'CERTIFICATE', 'REDIRECT'], 'unreachable'],
  ['contains', PERMISSION, 'permissionDenied'],
  ['is', ['INVALID_CREDENTIALS'], 'ui.auth.invalidCredentials'],
  ['is', ['VAULT_UNAVAILABLE'], 'vaultRefused'],
  ['is', ['OPERATION_ADMISSION_UNKNOWN'], 'operationUncertain'],
  ['is', ['ACTIVE_CHAT_LIMIT'], 'maxActive'],
  ['is', ['CHAT_CONNECTION_CHANGED'], 'bindingChanged'],
  ['contains', ['FILE_TYPE', 'FILE_SIZE', 'ATTACHMENT_LIMIT'], 'unsupportedAttachment'],
  // Faults of the history on this computer, each with what the user can do about it.
  ['is', ['LOCAL_DATABASE_CORRUPT'], 'historyCorrupt'],
  ['is', ['HISTORY_BUSY'], 'historyBusy'],
  ['is', ['LOCAL_DISK_FULL'], 'diskFull'],
  ['is', ['LOCAL_DATABASE_CANNOT_OPEN'], 'historyCannotOpen'],
  ['is', ['LOCAL_STORAGE_READ_ONLY'], 'storageReadOnly'],
  ['is', ['HISTORY_VERSION_TOO_NEW'], 'historyTooNew'],
];

// Outside a conversation (a model's test, a connection's test, the server's administration), the
// texts that speak of the conversation kept have words of their own.
const OUTSIDE_CONVERSATION: Record<string, string> = {
  requestError: 'operationFailed', serverBusy: 'serverBusyRetry', engineStartFailed: 'engineStartFailedTest',
  serverStopped: 'serverStoppedTest', connectionInterrupted: 'connectionLost', contextExceeded: 'limitExceeded',
  contextTooSmall: 'limitExceeded', conversationTooLarge: 'limitExceeded',
};

// What one request of the chat can carry (the backend's limits), as the texts name them.
const REQUEST_LIMITS = { images: 4, files: 8, size: '16 MiB', body: '32 MiB' };

function conversationKey(code: string, status: number | null): string {
  for (const [kind, pieces, key] of RULES) {
    if (kind === 'is' ? pieces.includes(code) : pieces.some((piece) => code.includes(piece))) {
      // A 401 is a missing or refused key, not a missing permission of a key that works.
      return key === 'permissionDenied' && status === 401 ? 'keyRefused' : key;
    }
  }
  return 'requestError';
}

// `status` is the HTTP status of the server's reply, when there was one; `conversation`, whether the
// failure is one of a conversation's.
export function errorKey(code: string, status: number | null = null, conversation = true): string {
  const key = conversationKey(code, status);
  return conversation ? key : OUTSIDE_CONVERSATION[key] ?? key;
}

export function errorText(translate: Translate, code: string, status: number | null = null, conversation = true): string {
  return translate(errorKey(code, status, conversation), REQUEST_LIMITS);
}

// The most tokens a model takes in one request: its context, as the server sizes it.
export function modelContext(model: ModelEntry | undefined): number | null {
  const limit = model?.technical_limits?.context_window?.maximum ?? model?.maximum_context;
  return typeof limit === 'number' && Number.isFinite(limit) && limit > 0 ? limit : null;
}

// A text file so much larger than the model's context that it cannot fit, whatever its words:
// more than 16 bytes for each token the context holds (text runs at about four).
export function overflowsContext(file: AttachmentInfo, context: number | null): boolean {
  return file.kind !== 'image' && context !== null && file.bytes > 16 * context;
}

// A file as the texts name it: its name and size.
function namedFile(translate: Translate, file: AttachmentInfo, language: string): string {
  return translate('namedFile', { file: file.name, size: formatSize(file.bytes, language) });
}

// A pending file that cannot fit the model's context, said as it is attached.
export function overflowText(translate: Translate, file: AttachmentInfo, model: string, context: number, language: string): string {
  return translate('fileOverflowsContext', {
    file: namedFile(translate, file, language), model, context: context.toLocaleString(language), fits: formatSize(context * 4, language),
  });
}

// What a turn refused as too large for the model was: its files, the message, or the conversation.
export interface TooLarge { files: readonly AttachmentInfo[]; first: boolean; model: string; context: number | null; language: string }

// The refusal of a context too small for the turn, in words that name what is too large and the
// way out; null for any other failure, or without the model's context.
export function contextText(translate: Translate, code: string, facts: TooLarge): string | null {
  if (code !== 'CONTEXT_EXCEEDED' || facts.context === null) return null;
  const params = { model: facts.model, context: facts.context.toLocaleString(facts.language) };
  const files = facts.files.filter((file) => file.kind !== 'image');
  if (files.length) {
    const named = files.map((file) => namedFile(translate, file, facts.language)).join(', ');
    return translate('filesExceedContext', { ...params, files: named });
  }
  return translate(facts.first ? 'messageExceedsContext' : 'conversationExceedsContext', params);
}

// A refused attachment in words that name the file and the limit it broke or the types that work
// (`accepted`); null for any other failure, which `errorText` words.
export function refusalText(translate: Translate, shown: ShownError, language: string, accepted: readonly string[]): string | null {
  const { code, file, limit } = shown;
  if (code === 'ATTACHMENT_LIMIT' && limit !== undefined) return translate('attachmentCount', { limit });
  if (file === undefined) return null;
  switch (code) {
    case 'FILE_SIZE_LIMIT':
      return limit === undefined ? null : translate('fileTooLarge', { file, limit: formatLimit(limit, language) });
    case 'UNSUPPORTED_FILE_TYPE':
      return accepted.length ? translate('fileTypeUnsupported', { file, types: accepted.join(', ') }) : translate('fileTextRefused', { file });
    case 'MODEL_IMAGE_UNAVAILABLE':
      return translate('fileImageRefused', { file });
    case 'MODEL_FILE_UNAVAILABLE':
      return translate('fileTextRefused', { file });
    case 'INVALID_FILENAME':
      return translate('fileNameInvalid', { file });
    case 'ATTACHMENT_SOURCE_MISSING':
      return translate('fileMissing', { file });
    default:
      return null;
  }
}
