import { describe, expect, it } from 'vitest';
import { errorCode, formatSize, imageRefusal, matchesSearch, mergeLive, modelLabel, pickModel, rememberLive, type LiveCache } from '../src/helpers';
import type { ChatMessage, ModelEntry } from '../src/records';

function message(id: string, text: string, status = 'responding'): ChatMessage {
  return { id, ordinal: 1, chat_id: 'c', role: 'assistant', text, model: 'm', status, error: null, attachments: [] };
}

describe('errorCode', () => {
  it.each([
    [{ code: 'HISTORY_BUSY', status: null }, 'HISTORY_BUSY'],
    [{ code: 'mixed_Case9' }, 'mixed_Case9'],
    [{ code: 'has space' }, 'LOCAL_OPERATION_FAILED'],
    [{ code: 'X'.repeat(129) }, 'LOCAL_OPERATION_FAILED'],
    ['APP_CLOSING', 'APP_CLOSING'],
    ['invalid args `request`', 'LOCAL_OPERATION_FAILED'],
    [new Error('boom'), 'LOCAL_OPERATION_FAILED'],
    [null, 'LOCAL_OPERATION_FAILED'],
  ])('%j gives %s', (failure, code) => {
    expect(errorCode(failure)).toBe(code);
  });
});

describe('imageRefusal', () => {
  // The backend applies the same rule when a file is attached: the server's images must be
  // "supported", and where it asks for a qualified count, an image profile must count exactly.
  const counted = (settings: object, omission = 'tested') => ({
    domain: 'images', settings, omission, capabilities: { 'tokens.count_exact': 'supported' },
  });
  const vision = { images: 'supported', requires_image_count_qualification: true };
  it.each<[string, ModelEntry | undefined, string | null]>([
    ['no model', undefined, 'noImageInput'],
    ['images unknown', { id: 'm', attachments: { images: 'unknown' } }, 'noImageInput'],
    ['images supported, no qualified count asked for', { id: 'm', attachments: { images: 'supported' } }, null],
    ['no signed capability data', { id: 'm', attachments: vision, qualification: null }, 'imageCountUnqualified'],
    ['an image profile tested without reasoning', { id: 'm', attachments: vision, qualification: { profiles: [counted({})] } }, null],
    ['an image profile not tested so', { id: 'm', attachments: vision, qualification: { profiles: [counted({}, 'not-tested')] } }, 'imageCountUnqualified'],
    ['requests with the effort none, a profile without it', {
      id: 'm', attachments: vision, reasoning: { efforts: ['none'] }, qualification: { profiles: [counted({})] },
    }, 'imageCountUnqualified'],
    ['requests with the effort none, a profile of that effort', {
      id: 'm', attachments: vision, reasoning: { efforts: ['low', 'none'] }, qualification: { profiles: [counted({ reasoning_effort: 'none' }, 'not-tested')] },
    }, null],
  ])('%s: %s', (_, model, refusal) => {
    expect(imageRefusal(model)).toBe(refusal);
  });
});

describe('modelLabel', () => {
  it.each([
    ['medium-16', 'Medium/16'],
    ['MINI-4', 'MINI/4'],
    ['advanced-120', 'Advanced/120'],
    ['medium-16b', 'medium-16b'],
    ['large-16', 'large-16'],
    ['', ''],
  ])('%s reads %s', (id, label) => {
    expect(modelLabel(id)).toBe(label);
  });
});

describe('pickModel', () => {
  const models = [
    { id: 'closed', can_submit: false },
    { id: 'first' },
    { id: 'second', can_submit: true },
  ];
  it.each([
    ['preferred and usable', 'second', 'first', 'second'],
    ['preferred but not usable', 'closed', 'first', ''],
    ['preferred but unknown', 'gone', 'first', ''],
    ['current kept', null, 'second', 'second'],
    ['unusable current falls to the first usable', null, 'closed', 'first'],
    ['nothing given', undefined, undefined, 'first'],
  ])('%s', (_, preferred, current, expected) => {
    expect(pickModel(models, preferred, current)).toBe(expected);
  });
  it('answers the empty text without usable models', () => {
    expect(pickModel([{ id: 'closed', can_submit: false }], null, null)).toBe('');
  });
});

describe('live cache', () => {
  it('replaces a reply message by a longer or terminal event version only', () => {
    let live: LiveCache = new Map();
    live = rememberLive(live, message('a', 'longer text'));
    live = rememberLive(live, message('b', 'x', 'interrupted'));
    live = rememberLive(live, message('c', 'ab'));
    const reply = [message('a', 'long'), message('b', 'xyz'), message('c', 'abc'), message('d', 'd')];
    expect(mergeLive(reply, live).map((m) => `${m.id}:${m.text}:${m.status}`)).toEqual([
      'a:longer text:responding',
      'b:x:interrupted',
      'c:abc:responding',
      'd:d:responding',
    ]);
  });

  it('prunes terminal entries in insertion order once it holds more than 24', () => {
    let live: LiveCache = new Map();
    for (let i = 0; i < 20; i += 1) live = rememberLive(live, message(`t${i}`, '', 'completed'));
    for (let i = 0; i < 4; i += 1) live = rememberLive(live, message(`r${i}`, ''));
    expect(live.size).toBe(24);
    live = rememberLive(live, message('new', '', 'completed'));
    expect(live.size).toBe(16);
    expect([...live.keys()].slice(0, 3)).toEqual(['t9', 't10', 't11']);
    expect(live.has('new')).toBe(true);
    expect(['r0', 'r1', 'r2', 'r3'].every((id) => live.has(id))).toBe(true);
  });

  it('keeps running entries even when that leaves more than 16', () => {
    let live: LiveCache = new Map();
    for (let i = 0; i < 25; i += 1) live = rememberLive(live, message(`r${i}`, ''));
    expect(live.size).toBe(25);
  });

  it('an update keeps the entry in its place', () => {
    let live: LiveCache = new Map();
    live = rememberLive(live, message('a', '1'));
    live = rememberLive(live, message('b', '1'));
    live = rememberLive(live, message('a', '12'));
    expect([...live.keys()]).toEqual(['a', 'b']);
    expect(live.get('a')?.text).toBe('12');
  });
});

describe('formatSize', () => {
  it.each([
    [0, 'en', '0 B'],
    [1023, 'en', '1,023 B'],
    [1024, 'en', '1 KiB'],
    [1536, 'en', '2 KiB'],
    [2_000_000, 'en', '1,953 KiB'],
    [2_000_000, 'de', '1.953 KiB'],
  ])('%d bytes in %s read %s', (bytes, language, text) => {
    expect(formatSize(bytes, language)).toBe(text);
  });
});

describe('matchesSearch', () => {
  it('ignores case by the language rules', () => {
    expect(matchesSearch('Kod ISTANBUL', 'istanbul', 'en')).toBe(true);
    expect(matchesSearch('Plan', 'PLAN', 'de')).toBe(true);
    expect(matchesSearch('Plan', 'other', 'de')).toBe(false);
  });
});
