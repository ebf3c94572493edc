import type { ChatMessage, ModelEntry, TextFormat } from './records';

const TERMINAL = new Set(['completed', 'failed', 'interrupted', 'incomplete']);

export function isTerminal(status: string): boolean {
  return TERMINAL.has(status);
}

// A failure as the screens keep it: its code, and for a refused attachment the file it names and
// the limit it broke.
export interface ShownError { code: string; file?: string; limit?: number }

export function shownError(failure: unknown): ShownError {
  const { file, limit } = (failure ?? {}) as { file?: unknown; limit?: unknown };
  return {
    code: errorCode(failure),
    ...(typeof file === 'string' && file !== '' ? { file } : {}),
    ...(typeof limit === 'number' && Number.isFinite(limit) ? { limit } : {}),
  };
}

export function errorCode(failure: unknown): string {
  const code = (failure as { code?: unknown } | null)?.code;
  if (typeof code === 'string' && /^[A-Za-z0-9_]{1,128}$/.test(code)) return code;
  if (typeof failure === 'string' && /^[A-Z_]+$/.test(failure)) return failure;
  return 'LOCAL_OPERATION_FAILED';
}

export function modelLabel(id: string): string {
  const match = /^(mini|basic|medium|advanced)-([0-9]+)$/i.exec(id);
  if (!match) return id;
  return `${match[1][0].toUpperCase()}${match[1].slice(1)}/${match[2]}`;
}

function usable(models: readonly ModelEntry[], id: string): boolean {
  return models.some((model) => model.id === id && model.can_submit !== false);
}

export function pickModel(models: readonly ModelEntry[], preferred?: string | null, current?: string | null): string {
  if (preferred) return usable(models, preferred) ? preferred : '';
  if (current && usable(models, current)) return current;
  return models.find((model) => model.can_submit !== false)?.id ?? '';
}

// An image profile of the model's qualification that counts exactly for the chat's requests: with
// the effort "none" when they carry it (the model offers it), else with no reasoning settings and
// tested so.
function countsImagesExactly(profile: unknown, noReasoning: boolean): boolean {
  const p = profile as { domain?: unknown; settings?: unknown; omission?: unknown; capabilities?: Record<string, unknown> } | null;
  if (!p || p.domain !== 'images' || p.capabilities?.['tokens.count_exact'] !== 'supported') return false;
  const settings = p.settings as Record<string, unknown> | null | undefined;
  if (noReasoning) return settings?.reasoning_effort === 'none';
  return !!settings && typeof settings === 'object' && !Array.isArray(settings) && Object.keys(settings).length === 0 && p.omission === 'tested';
}

// Why the chat cannot send this model an image, as a text key, or null when it can. Every turn is
// counted exactly first, so a server that needs a qualified count for an image must list one (the
// backend applies the same rule when a file is attached).
export function imageRefusal(model: ModelEntry | undefined): string | null {
  const attachments = model?.attachments;
  if (attachments?.images !== 'supported') return 'noImageInput';
  if (attachments.requires_image_count_qualification !== true) return null;
  const efforts = model?.reasoning?.efforts;
  const noReasoning = Array.isArray(efforts) && efforts.includes('none');
  const profiles = model?.qualification?.profiles;
  return Array.isArray(profiles) && profiles.some((profile) => countsImagesExactly(profile, noReasoning)) ? null : 'imageCountUnqualified';
}

export type LiveCache = Map<string, ChatMessage>;

export function mergeLive(messages: readonly ChatMessage[], live: LiveCache): ChatMessage[] {
  return messages.map((message) => {
    const newer = live.get(message.id);
    return newer && (newer.text.length > message.text.length || isTerminal(newer.status)) ? newer : message;
  });
}

// Keeps the newest version of each streamed message; bounded so long sessions do not grow it.
export function rememberLive(live: LiveCache, message: ChatMessage): LiveCache {
  const next = new Map(live);
  next.set(message.id, message);
  if (next.size > 24) {
    for (const [id, entry] of next) {
      if (next.size <= 16) break;
      if (id !== message.id && isTerminal(entry.status)) next.delete(id);
    }
  }
  return next;
}

// What a chat keeps as its draft: the messages still waiting to be sent, then the text being typed,
// so that nothing typed is lost when the program ends before they went.
export function storedDraft(waiting: readonly string[], typed: string): string {
  return [...waiting, typed].filter((text) => text.trim() !== '').join('\n\n');
}

export function formatSize(bytes: number, language: string): string {
  if (bytes < 1024) return `${bytes.toLocaleString(language)} B`;
  return `${Math.round(bytes / 1024).toLocaleString(language, { maximumFractionDigits: 0 })} KiB`;
}

// A size cap: whole mebibytes as such, else as a file's size.
export function formatLimit(bytes: number, language: string): string {
  const mebibyte = 1024 * 1024;
  if (bytes >= mebibyte && bytes % mebibyte === 0) return `${(bytes / mebibyte).toLocaleString(language)} MiB`;
  return formatSize(bytes, language);
}

// The file types this model takes here, as the files menu offers them: PNG and JPEG when it can be
// sent images, then the extensions of the server's text formats when it takes files.
export function acceptedTypes(model: ModelEntry | undefined, formats: readonly TextFormat[]): string[] {
  const types = imageRefusal(model) === null ? ['PNG', 'JPEG'] : [];
  if (model?.attachments?.text === 'supported') {
    for (const format of formats) {
      const extensions = Array.isArray(format.extensions) ? format.extensions : [];
      for (const extension of extensions) {
        if (typeof extension === 'string' && extension !== '') types.push(extension.toUpperCase());
      }
    }
  }
  return [...new Set(types)];
}

export function matchesSearch(title: string, search: string, language: string): boolean {
  return title.toLocaleLowerCase(language).includes(search.toLocaleLowerCase(language));
}

// A server as the screens name it: its host with the port, so that two servers of one machine differ.
export function serverName(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Why the current connection has no key, as the screens name it: the notice, its action, the badge
// of a model it keeps from answering, and whether the action asks the keyring again. Null while the
// key is there or none is needed.
export interface KeyNeed { notice: string; action: string; badge: string; askKeyring: boolean }

export function keyNeed(snapshot: { secret_status: string; vault_fault?: string | null }): KeyNeed | null {
  if (snapshot.secret_status !== 'required') return null;
  switch (snapshot.vault_fault) {
    case 'locked':
      return { notice: 'keyringLocked', action: 'unlockKeyring', badge: 'keyringLockedBadge', askKeyring: true };
    case 'unavailable':
      return { notice: 'keyringUnavailable', action: 'askKeyringAgain', badge: 'keyringUnavailableBadge', askKeyring: true };
    case 'missing':
      return { notice: 'keyringMissing', action: 'connectionChange', badge: 'keyNeededBadge', askKeyring: false };
    default:
      return { notice: 'keyRequired', action: 'connectionChange', badge: 'keyNeededBadge', askKeyring: false };
  }
}

// The HTTP status of the server's reply a failure came from, or null when there was none.
export function failureStatus(failure: unknown): number | null {
  const status = (failure as { status?: unknown } | null)?.status;
  return typeof status === 'number' && Number.isFinite(status) ? status : null;
}
