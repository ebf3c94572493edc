// @vitest-environment jsdom
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatDictionaries, sharedDictionaries, translatorFor } from '../src/texts';
import { InstallPlanDialog } from '../src/settings/InstallPlanDialog';
import { manageWith } from '../src/settings/management';
import { OperationTracker } from '../src/settings/OperationTracker';
import { ProfileEditor } from '../src/settings/ProfileEditor';
import { keyNeed } from '../src/helpers';

type Reply = (request: Record<string, unknown>) => unknown;

// The page's bridge over scripted management answers, keyed by action.
let requests: Record<string, unknown>[] = [];
let answers: Record<string, Reply> = {};

configure({ asyncUtilTimeout: 15_000 });
const t = translatorFor('en');
const context = { connection_id: 'c-1', use_admin: true };
const manage = manageWith(context);

beforeAll(() => {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute('open');
  };
});

beforeEach(() => {
  requests = [];
  answers = {};
  window.tavrinShell = {
    invoke: async (_command, args) => {
      const request = args.request as Record<string, unknown>;
      requests.push(request);
      const answer = answers[request.action as string];
      if (!answer) throw { code: 'INVALID_ACTION', status: null };
      return answer(request);
    },
    listen: () => () => undefined,
  };
});
afterEach(cleanup);

const sent = (action: string) => requests.filter((request) => request.action === action);

describe('texts of the settings module', () => {
  it('every key the screens name exists in English', () => {
    const folder = join(__dirname, '../src/settings');
    const missing: string[] = [];
    for (const file of readdirSync(folder)) {
      const source = readFileSync(join(folder, file), 'utf8');
      for (const [, key] of source.matchAll(/\bt\('([A-Za-z0-9_.]+)'/g)) {
        const dictionary = key.startsWith('ui.') ? sharedDictionaries.en : chatDictionaries.en;
        if (!dictionary[key]) missing.push(`${file}: ${key}`);
      }
    }
    expect(missing).toEqual([]);
  });
});

describe('installation plan', () => {
  const offer = { id: 'qwen-7b', kind: 'model', name: 'Qwen', version: '1.0' };
  it.each([
    ['INSTALLATION_SPACE_REQUIRED', 'ui.mc.spaceRequired'],
    ['PLAN_CHANGED', 'ui.mc.planChanged'],
    [null, 'ui.mc.planChanged'],
  ])('with can_install false and reason %j keeps the download disabled and shows %s', async (reason, key) => {
    answers.preview = () => ({ can_install: false, reason, offer: { id: 'qwen-7b' }, engines: [], capacity: { status: 'sufficient', volumes: [] } });
    render(<InstallPlanDialog t={t} manage={manage} offer={offer} context={context} trackingInterval={10} onClose={() => undefined} />);
    await screen.findByText(t(key), { exact: false });
    const other = key === 'ui.mc.planChanged' ? 'ui.mc.spaceRequired' : 'ui.mc.planChanged';
    expect(screen.queryByText(t(other), { exact: false })).toBeNull();
    expect((screen.getByRole('button', { name: t('ui.download') }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('installs with the plan offer, engine and token, then tracks the record', async () => {
    answers.preview = () => ({ can_install: true, offer: { id: 'qwen-7b' }, engine: { id: 'llama' }, plan_token: 'p-1', engines: [{ id: 'llama' }] });
    answers.install = () => ({ reference: 'r-1', kind: 'install', target: 'qwen-7b', origin: 'http://s', status: 'tracking', operation_id: 'o-1' });
    answers.track = () => ({ operation: { status: 'running', phase: 'downloading', bytes: 25, total: 100 } });
    render(<InstallPlanDialog t={t} manage={manage} offer={offer} context={context} trackingInterval={10} onClose={() => undefined} />);
    const download = await screen.findByRole('button', { name: t('ui.download') });
    await waitFor(() => expect((download as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(download);
    await screen.findByText('25 %');
    expect(sent('install')[0].args).toEqual({ offer: 'qwen-7b', plan_token: 'p-1', engine: 'llama' });
    expect(sent('track')[0]).toMatchObject({ reference: 'r-1', connection_id: 'c-1', use_admin: true });
  });
});

describe('operation tracker', () => {
  const record = { reference: 'r-1', kind: 'install', target: 'qwen-7b', origin: 'http://s', status: 'tracking', operation_id: 'o-1' };

  it('a cancel reply without accepted true is not a cancellation, and tracking goes on to the final state', async () => {
    let polls = 0;
    answers.track = () => ({ operation: { status: ++polls < 4 ? 'running' : 'cancelled', phase: 'downloading' } });
    answers.cancel_operation = () => ({ accepted: false });
    render(<OperationTracker t={t} record={record} context={context} interval={30} onClose={() => undefined} />);
    fireEvent.click(await screen.findByRole('button', { name: t('cancel') }));
    await screen.findByText('CANCELLATION_NOT_CONFIRMED');
    expect(screen.getByText(t('cancelUnconfirmed'))).toBeTruthy();
    await screen.findByText(t('ui.queue.status.cancelled'));
    expect(polls).toBe(4);
    expect(screen.queryByText(t('cancelUnconfirmed'))).toBeNull();
    expect(screen.getByRole('button', { name: t('dismissTracking') })).toBeTruthy();
  });

  // Two answers of a download two seconds apart give its pace; a download that has not moved yet has none.
  const gib = 1024 ** 3;
  it.each([
    ['a download that moves', 'downloading', [0, gib], `1 GiB / 4 GiB · ${t('ui.mc.rateLeft', { rate: '512 MiB', time: '6 s' })}`],
    ['a download that waits', 'downloading', [gib, gib], '1 GiB / 4 GiB'],
  ])('%s shows its bytes, and its pace once it has one', async (_, phase, bytes, line) => {
    let clock = 0;
    const now = vi.spyOn(Date, 'now').mockImplementation(() => clock);
    let polls = 0;
    answers.track = () => {
      if (polls === bytes.length) return new Promise(() => undefined);
      clock += 2000;
      return { operation: { status: 'running', phase, bytes: bytes[polls++], total: 4 * gib } };
    };
    try {
      render(<OperationTracker t={t} record={record} context={context} interval={10} onClose={() => undefined} />);
      await waitFor(() => expect(polls).toBe(bytes.length));
      await waitFor(() => expect(document.querySelector('.transfer')?.textContent).toBe(line));
      expect(screen.getByRole('button', { name: t('cancel') })).toBeTruthy();
    } finally {
      now.mockRestore();
    }
  });

  // As the console says it: which attempt comes after a failure, in how long and why; and that a
  // restart of the server resumed the download by itself.
  it('says the attempt a failing download waits for, and that a restart resumed it', async () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(1_767_000_000_000);
    answers.track = () => ({
      operation: {
        status: 'running', phase: 'downloading', bytes: 1024, total: 4096, resumed_at: 1_766_999_000,
        retry: { attempt: 2, attempts: 5, reason: 'DOWNLOAD_TIMEOUT', http_status: null, next_attempt_at: 1_767_000_030 },
      },
    });
    try {
      render(<OperationTracker t={t} record={record} context={context} interval={30} onClose={() => undefined} />);
      await waitFor(() => expect(document.querySelector('.retry-note')?.textContent).toBe(
        'Attempt 2 of 5 in 30 s. The previous attempt failed: nothing came for too long. DOWNLOAD_TIMEOUT'));
      expect(screen.getByText(t('ui.mc.resumedAfterRestart'))).toBeTruthy();
    } finally {
      now.mockRestore();
    }
  });

  it('keeps polling after a failure and offers resuming a connection it lost', async () => {
    let polls = 0;
    answers.track = () => {
      if (++polls === 1) throw { code: 'OPERATION_CONNECTION_REQUIRED', status: null };
      return { operation: { status: 'completed' } };
    };
    answers.resume_operation = () => null;
    render(<OperationTracker t={t} record={record} context={context} interval={30} onClose={() => undefined} />);
    await screen.findByRole('button', { name: t('resumeTracking') });
    await screen.findByText(t('ui.queue.status.completed'));
    expect(polls).toBe(2);
    expect(screen.queryByRole('button', { name: t('resumeTracking') })).toBeNull();
  });
});

// An installation that ended without its model, told as the console tells it: a sentence in the
// person's language with its code as a detail, what trying again does where it is so, and Retry.
describe('an installation the tracker sees end without its model', () => {
  const record = { reference: 'r-2', kind: 'install', target: 'qwen-7b', origin: 'http://s', status: 'tracking', operation_id: 'o-2' };
  const ended = (status: string, error: string | null, bytes: number) => () =>
    ({ operation: { status, error, phase: 'downloading', bytes, total: 4096 } });
  it.each([
    ['INTEGRITY_FAILED', 2048, 'ui.mc.integrityFailedWhy', 'ui.mc.startsAnew'],
    ['DOWNLOAD_FAILED', 2048, 'ui.mc.downloadFailedWhy', null],
    ['SERVER_RESTARTED', 2048, 'ui.mc.stoppedWhy', 'ui.mc.resumes'],
    ['SERVER_ENDED_UNCLEANLY', 2048, 'ui.mc.endedUncleanlyWhy', 'ui.mc.resumes'],
    ['HUB_REPOSITORY_GATED', 0, 'ui.mc.repositoryGated', null],
    ['HUB_REPOSITORY_NOT_FOUND', 0, 'ui.mc.repositoryNotFound', null],
    ['HUB_TOKEN_REFUSED', 0, 'ui.mc.tokenRefused', null],
    ['MODEL_NOT_CHAT', 0, 'ui.mc.modelNotChat', null],
    ['ENGINE_CANNOT_RUN', 4096, 'ui.mc.engineCannotRunWhy', null],
    ['STORAGE_SPACE_EXHAUSTED', 2048, 'ui.mc.spaceExhausted', 'ui.mc.resumes'],
    ['HUB_RATE_LIMITED', 2048, 'ui.mc.hubRateLimited', 'ui.mc.resumes'],
    ['HUB_UNAVAILABLE', 0, 'ui.mc.hubUnreachable', null],
    ['HUB_REFUSED', 0, 'ui.mc.hubRefused', null],
    ['ENGINE_RELEASES_RATE_LIMITED', 0, 'ui.mc.releasesRateLimited', null],
    ['ENGINE_RELEASES_REFUSED', 0, 'ui.mc.releasesRefused', null],
    ['ENGINE_RELEASES_UNAVAILABLE', 0, 'ui.mc.releasesUnreachable', null],
  ])('%s after %i bytes, in English and German', async (code, bytes, key, retry) => {
    for (const language of ['en', 'de']) {
      const tl = translatorFor(language);
      answers.track = ended('failed', code, bytes);
      const retried: string[] = [];
      render(<OperationTracker t={tl} record={record} context={context} interval={30} onRetry={(offer) => retried.push(offer)} onClose={() => undefined} />);
      const note = await screen.findByRole('alert');
      expect(note.textContent, language).toContain(tl(key));
      expect(note.querySelector('code')?.textContent).toBe(code);
      for (const line of ['ui.mc.resumes', 'ui.mc.startsAnew']) expect(screen.queryByText(tl(line)) !== null, `${language} ${line}`).toBe(line === retry);
      fireEvent.click(screen.getByRole('button', { name: tl('retry') }));
      expect(retried).toEqual(['qwen-7b']);
      cleanup();
    }
  });

  it('in German, one interrupted by a restart reads interrupted with its bytes kept', async () => {
    const de = translatorFor('de');
    answers.track = () => ({ operation: { status: 'failed', error: 'SERVER_RESTARTED', bytes: 1024 ** 3, total: 2 * 1024 ** 3 } });
    render(<OperationTracker t={de} record={record} context={context} interval={30} onRetry={() => undefined} onClose={() => undefined} />);
    await screen.findByText('Download unterbrochen');
    expect(screen.getByRole('alert').textContent).toContain('Der Server wurde während des Downloads beendet oder neu gestartet.');
    expect(document.querySelector('.transfer')?.textContent).toBe(`${(1).toLocaleString()} GiB / ${(2).toLocaleString()} GiB`);
    expect(screen.getByText(de('ui.mc.resumes'))).toBeTruthy();
  });

  it('a cancelled one reads cancelled, not as a failure, says its parts are kept, and offers Retry', async () => {
    answers.track = ended('cancelled', 'OPERATION_CANCELLED', 2048);
    render(<OperationTracker t={t} record={record} context={context} interval={30} onRetry={() => undefined} onClose={() => undefined} />);
    await screen.findByText(t('ui.queue.status.cancelled'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText(t('ui.mc.resumes'))).toBeTruthy();
    expect(screen.getByRole('button', { name: t('retry') })).toBeTruthy();
  });
});

describe('profile editor', () => {
  const model = { id: 'm1', kind: 'model', name: 'M one' };
  const engines = [{ id: 'llama', kind: 'engine', name: 'Llama', version: '1' }];
  const profile = { revision: 3, engine: 'llama', backend: 'cuda', device: null, gpu_layers: 40, context: 4096, threads: 0, batch: 512 };
  const backends = {
    backends: [
      { backend: 'cpu', availability: 'available', devices: [] },
      { backend: 'cuda', availability: 'available', devices: ['CUDA0'] },
      { backend: 'vulkan', availability: 'unavailable', reason: 'NO_RUNTIME', devices: [] },
    ],
  };

  function open(stored: Record<string, unknown> = profile) {
    answers.profile = () => ({ profile: stored });
    answers.backends = () => backends;
    render(<ProfileEditor t={t} manage={manage} model={model} engines={engines} context={context} trackingInterval={20} onChanged={() => undefined} onClose={() => undefined} />);
  }
  const layersField = () => screen.queryByLabelText(t('ui.gpuLayers'), { exact: false }) as HTMLInputElement | null;
  const backendChoice = () => screen.getByLabelText(t('ui.cfg.backend')) as HTMLSelectElement;

  it('shows a profile without gpu_settings as CUDA custom 40 and Vulkan maximum', async () => {
    open({ ...profile, gpu_settings: undefined });
    await screen.findByText('CUDA: Ready');
    expect(layersField()?.value).toBe('40');
    expect((screen.getByRole('radio', { name: t('ui.cfg.custom') }) as HTMLInputElement).checked).toBe(true);
    fireEvent.change(backendChoice(), { target: { value: 'vulkan' } });
    expect(layersField()).toBeNull();
    expect((screen.getByRole('radio', { name: t('ui.cfg.maximum') }) as HTMLInputElement).checked).toBe(true);
  });

  it('offers an unavailable backend only while it is the current one, and a switch clears the device', async () => {
    open({ ...profile, device: 'CUDA0' });
    await screen.findByText('CUDA: Ready');
    const vulkan = [...backendChoice().options].find((option) => option.value === 'vulkan')!;
    expect(vulkan.disabled).toBe(true);
    fireEvent.change(backendChoice(), { target: { value: 'cpu' } });
    fireEvent.change(backendChoice(), { target: { value: 'cuda' } });
    fireEvent.click(screen.getByRole('button', { name: t('applyServer') }));
    answers.save_profile = () => ({});
    await waitFor(() => expect(sent('save_profile')).toHaveLength(1));
    expect((sent('save_profile')[0].args as { profile: { device: unknown } }).profile.device).toBeNull();
  });

  it('refuses a calibration result for another backend and leaves the draft unchanged', async () => {
    open();
    await screen.findByText('CUDA: Ready');
    answers.calibrate = () => ({ reference: 'r-2', kind: 'calibration', target: 'm1', origin: 'http://s', status: 'tracking', operation_id: 'o-2' });
    answers.track = () => ({ operation: { status: 'completed', result: { backend: 'vulkan', gpu_layers: 33, context: 4096, engine: 'llama' } } });
    fireEvent.click(screen.getByRole('button', { name: t('ui.cfg.determine') }));
    expect(sent('calibrate')[0]?.args ?? (await waitFor(() => sent('calibrate')[0]!.args))).toMatchObject({ model: 'm1', backend: 'cuda' });
    fireEvent.click(await screen.findByRole('button', { name: t('useResult') }));
    await screen.findByText('CALIBRATION_INCONCLUSIVE');
    expect(layersField()?.value).toBe('40');
    expect(screen.queryByText(t('draftOnly'))).toBeNull();
  });

  it('on a machine where the server found no GPU, offers no placement and says why', async () => {
    answers.profile = () => ({ profile: { ...profile, backend: 'auto' } });
    answers.backends = () => ({ backends: backends.backends.map((entry) => (entry.backend === 'cpu' ? entry : { ...entry, availability: 'unavailable' })) });
    render(<ProfileEditor t={t} manage={manage} model={model} engines={engines} noGpu context={context} trackingInterval={20} onChanged={() => undefined} onClose={() => undefined} />);
    await screen.findByText(t('ui.cfg.noGpu'));
    for (const key of ['ui.cfg.gpuFor', 'ui.device', 'ui.cfg.maximum', 'ui.cfg.determine']) expect(screen.queryByText(t(key)), key).toBeNull();
    // On the processor there is nothing to say.
    fireEvent.change(backendChoice(), { target: { value: 'cpu' } });
    expect(screen.queryByText(t('ui.cfg.noGpu'))).toBeNull();
  });

  it('shows both versions after a revision conflict and reconciles onto the server revision', async () => {
    open();
    await screen.findByText('CUDA: Ready');
    answers.save_profile = () => {
      throw { code: 'REVISION_CONFLICT', status: 409 };
    };
    answers.profile = () => ({ profile: { ...profile, revision: 4, batch: 256 } });
    fireEvent.change(screen.getByLabelText(t('ui.batch')), { target: { value: '1024' } });
    fireEvent.click(screen.getByRole('button', { name: t('applyServer') }));
    await screen.findByText('REVISION_CONFLICT · HTTP 409');
    fireEvent.click(await screen.findByRole('button', { name: t('reconcileDraft') }));
    answers.save_profile = () => ({});
    fireEvent.click(screen.getByRole('button', { name: t('applyServer') }));
    await waitFor(() => expect(sent('save_profile')).toHaveLength(2));
    expect((sent('save_profile')[1].args as { profile: unknown }).profile).toMatchObject({ revision: 4, batch: 1024 });
  });
});

describe('connection dialog tickets', () => {
  const saved = { id: 'c-1', url: 'https://ai.example', has_key: true, remembered: true };
  const initial = { connection: saved, discovery: { connection_id: 'c-1', connected: true, models: [] }, remember: true };

  it('drops a ticket that arrives after the fields changed, and keeps none for the stale test', async () => {
    const { ConnectionDialog } = await import('../src/settings/ConnectionDialog');
    let answer: (value: unknown) => void = () => undefined;
    const dropped: unknown[] = [];
    window.tavrinShell = {
      invoke: async (_command, args) => {
        const request = args.request as Record<string, unknown>;
        requests.push(request);
        if (request.op === 'drop_test') dropped.push(request.ticket);
        if (request.op === 'test_connection') return new Promise((resolve) => (answer = resolve));
        return null;
      },
      listen: () => () => undefined,
    };
    const used: unknown[] = [];
    render(<ConnectionDialog initial={initial} t={t} onUse={(value) => used.push(value)} onClose={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: t('testConnection') }));
    await waitFor(() => expect(requests.some((request) => request.op === 'test_connection')).toBe(true));
    fireEvent.change(screen.getByLabelText(t('url')), { target: { value: 'https://ai.example/other' } });
    answer({ ticket: 'late', connection: saved, discovery: initial.discovery });
    await waitFor(() => expect(dropped).toEqual(['late']));
    expect(screen.queryByText(t('connectionSuccess'))).toBeNull();
    expect((screen.getByRole('button', { name: t('useConnection') }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('hands the tested ticket to the draft on use, and closing afterwards drops nothing', async () => {
    const { ConnectionDialog } = await import('../src/settings/ConnectionDialog');
    answers = {};
    const dropped: unknown[] = [];
    window.tavrinShell = {
      invoke: async (_command, args) => {
        const request = args.request as Record<string, unknown>;
        if (request.op === 'drop_test') dropped.push(request.ticket);
        if (request.op === 'test_connection') return { ticket: 't-1', connection: saved, discovery: initial.discovery };
        return null;
      },
      listen: () => () => undefined,
    };
    const used: Array<{ ticket?: string; remember: boolean }> = [];
    const view = render(<ConnectionDialog initial={initial} t={t} onUse={(value) => used.push(value)} onClose={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: t('testConnection') }));
    // The button is there, disabled, before the test's reply.
    const use = screen.getByRole('button', { name: t('useConnection') }) as HTMLButtonElement;
    await waitFor(() => expect(use.disabled).toBe(false));
    fireEvent.click(use);
    expect(used).toEqual([expect.objectContaining({ ticket: 't-1', remember: true })]);
    view.unmount();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(dropped).toEqual([]);
  });
});

describe('settings dialog save', () => {
  it('clears the preferred model as the empty text and keeps the theme changed beside it', async () => {
    const { SettingsDialog } = await import('../src/settings/SettingsDialog');
    const connection = { id: 'c-1', url: 'http://127.0.0.1:32180', has_key: false, remembered: false };
    const models = [{ id: 'mini-4', can_submit: true }];
    const preferences = { locale: 'en', theme: 'system', output_budget: 1024, preferred_model: 'mini-4' };
    const snapshot = {
      version: '1.0.4', preferences, connection, secret_status: 'none',
      discovery: { connection_id: 'c-1', connected: true, models, capabilities: {} },
      chats: [], selected_chat: null, data_directory: '/d',
    };
    let savedSnapshot: unknown = null;
    answers.save_settings = (request) => ({ ...snapshot, preferences: request.preferences });
    window.tavrinShell = {
      invoke: async (_command, args) => {
        const request = args.request as Record<string, unknown>;
        requests.push(request);
        const answer = answers[(request.action ?? request.op) as string];
        if (!answer) throw { code: 'INVALID_ACTION', status: null };
        return answer(request);
      },
      listen: () => () => undefined,
    };
    let closed = false;
    render(
      <SettingsDialog
        snapshot={snapshot}
        t={t}
        onClose={() => (closed = true)}
        onSaved={(next) => (savedSnapshot = next)}
        onClearHistory={() => undefined}
      />,
    );
    fireEvent.change(screen.getByDisplayValue(t('system')), { target: { value: 'dark' } });
    fireEvent.click(screen.getByRole('button', { name: t('localAI') }));
    fireEvent.change(await screen.findByDisplayValue('mini-4'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: t('save') }));
    await waitFor(() => expect(closed).toBe(true));
    const saves = requests.filter((request) => request.op === 'save_settings');
    expect(saves).toHaveLength(1);
    expect(saves[0].preferences).toEqual({ ...preferences, theme: 'dark', preferred_model: '' });
    expect(savedSnapshot).toMatchObject({ preferences: { theme: 'dark', preferred_model: '' } });
  });
});

describe('connection dialog texts', () => {
  const saved = { id: 'c-1', url: 'https://ai.example', has_key: true, remembered: true };
  const initial = { connection: saved, discovery: { connection_id: 'c-1', connected: true, models: [] }, remember: true };

  it.each([
    ['a first connection', null, 'newConnection', 'keyHintNew'],
    ['a saved connection with a key', initial, 'connectionChange', 'keyHint'],
  ])('%s is titled and hinted for what it does', async (_, start, title, hint) => {
    const { ConnectionDialog } = await import('../src/settings/ConnectionDialog');
    render(<ConnectionDialog initial={start} t={t} onUse={() => undefined} onClose={() => undefined} />);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(t(title));
    expect(screen.getByText(t(hint))).toBeTruthy();
  });

  it('offers the current key only at its address: another address says what a new key is', async () => {
    const { ConnectionDialog } = await import('../src/settings/ConnectionDialog');
    render(<ConnectionDialog initial={initial} t={t} onUse={() => undefined} onClose={() => undefined} />);
    expect(screen.getByRole('checkbox', { name: t('keepKey') })).toBeTruthy();
    fireEvent.change(screen.getByLabelText(t('url')), { target: { value: 'https://other.example' } });
    expect(screen.queryByRole('checkbox', { name: t('keepKey') })).toBeNull();
    expect(screen.getByText(t('keyHintNew'))).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: t('testConnection') }));
    await waitFor(() => expect(requests.some((request) => request.op === 'test_connection')).toBe(true));
    expect(requests.find((request) => request.op === 'test_connection')).toMatchObject({ url: 'https://other.example', key: '', keep_key: false });
  });

  // As the other dialogs do: typed edits are asked about before a close drops them, and a close
  // without any goes at once.
  it.each([
    ['a typed address', () => fireEvent.change(screen.getByLabelText(t('url')), { target: { value: 'https://other.example' } }), ['url']],
    ['a typed key and the remember box', () => {
      fireEvent.change(document.querySelector('input[type=password]')!, { target: { value: 'k' } });
      fireEvent.click(screen.getByRole('checkbox', { name: t('remember') }));
    }, ['key', 'remember']],
    ['the current key let go', () => fireEvent.click(screen.getByRole('checkbox', { name: t('keepKey') })), ['keepKey']],
    ['nothing', () => undefined, []],
  ])('Escape after %s asks before the edits go', async (_, edit, named) => {
    const { ConnectionDialog } = await import('../src/settings/ConnectionDialog');
    let closed = 0;
    render(<ConnectionDialog initial={initial} t={t} onUse={() => undefined} onClose={() => { closed += 1; }} />);
    edit();
    fireEvent.keyDown(screen.getByLabelText(t('url')), { key: 'Escape' });
    if (!named.length) {
      expect(closed).toBe(1);
      return;
    }
    expect(closed).toBe(0);
    const prompt = (await screen.findByText(t('changeUnsaved'))).closest('dialog')!;
    expect([...prompt.querySelectorAll('li')].map((item) => item.textContent)).toEqual(named.map((key) => t(key)));
    fireEvent.click(screen.getByRole('button', { name: t('discard') }));
    expect(closed).toBe(1);
  });

  it('a test the server refuses with 401 asks for a valid key, not for a permission', async () => {
    const { ConnectionDialog } = await import('../src/settings/ConnectionDialog');
    window.tavrinShell = {
      invoke: async (_command, args) => {
        const request = args.request as Record<string, unknown>;
        if (request.op === 'test_connection') throw { code: 'ACCESS_DENIED', status: 401 };
        return null;
      },
      listen: () => () => undefined,
    };
    render(<ConnectionDialog initial={null} t={t} onUse={() => undefined} onClose={() => undefined} />);
    fireEvent.click(screen.getByRole('button', { name: t('testConnection') }));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain(t('keyRefused'));
    expect(alert.textContent).not.toContain(t('permissionDenied'));
    expect(alert.textContent).toContain('ACCESS_DENIED · HTTP 401');
  });
});

describe('numbers and states in the chosen language', () => {
  afterEach(() => document.documentElement.removeAttribute('lang'));

  it('memory follows the page language, not the system locale', async () => {
    const { formatGiB } = await import('../src/settings/rules');
    document.documentElement.lang = 'de';
    expect(formatGiB(23.5 * 1024 ** 3, 1)).toBe('23,5 GiB');
    document.documentElement.lang = 'en';
    expect(formatGiB(23.5 * 1024 ** 3, 1)).toBe('23.5 GiB');
  });

  it.each([
    ['completed', 'de', translatorFor('de')('ui.queue.status.completed')],
    ['failed', 'en', 'Failed'],
    ['waiting_for_something_new', 'de', 'waiting_for_something_new'],
    [undefined, 'en', '—'],
  ])('a probe status %j reads in %s as %j', async (status, language, text) => {
    const { probeStatus } = await import('../src/settings/ModelProbeDialog');
    expect(probeStatus(translatorFor(language), status)).toBe(text);
  });
});

describe('server settings', () => {
  it('shows the idle unload in minutes, as the web console does, and saves whole seconds', async () => {
    const { ServerSettingsDialog } = await import('../src/settings/ServerSettingsDialog');
    answers.settings = () => ({ revision: 3, idle_timeout_seconds: 900, diagnostic_logs: false });
    answers.save_server_settings = () => ({});
    render(<ServerSettingsDialog t={t} manage={manage} onClose={() => undefined} />);
    const field = (await screen.findByLabelText(t('ui.idleTimeout'), { exact: false })) as HTMLInputElement;
    expect(field.value).toBe('15');
    const apply = screen.getByRole('button', { name: t('applyServer') }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '0.1' } });
    expect(apply.disabled).toBe(true);
    fireEvent.change(field, { target: { value: '2.5' } });
    expect(apply.disabled).toBe(false);
    fireEvent.click(apply);
    await waitFor(() => expect(sent('save_server_settings')).toHaveLength(1));
    expect(sent('save_server_settings')[0].args).toEqual({ revision: 3, idle_timeout_seconds: 150, diagnostic_logs: false });
  });

  it('names the range of an idle unload the server refuses beside its field, and asks before an edit is dropped', async () => {
    const { ServerSettingsDialog } = await import('../src/settings/ServerSettingsDialog');
    answers.settings = () => ({ revision: 3, idle_timeout_seconds: 900, diagnostic_logs: false });
    let closed = 0;
    render(<ServerSettingsDialog t={t} manage={manage} onClose={() => (closed += 1)} />);
    const field = (await screen.findByLabelText(t('ui.idleTimeout'), { exact: false })) as HTMLInputElement;
    expect(screen.queryByText(t('ui.settings.idleRange'))).toBeNull();
    fireEvent.change(field, { target: { value: '0.1' } });
    expect(screen.getByText(t('ui.settings.idleRange'))).toBeTruthy();
    expect(field.getAttribute('aria-invalid')).toBe('true');
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(closed).toBe(0);
    const prompt = await screen.findByText(t('changeUnsaved'));
    expect(prompt.closest('dialog')?.querySelector('li')?.textContent).toBe(t('ui.idleTimeout'));
    fireEvent.click(screen.getByRole('button', { name: t('discard') }));
    expect(closed).toBe(1);
  });
});

describe('the Local AI panel with a key of the chat', () => {
  const connection = { id: 'c-1', url: 'http://127.0.0.1:32180', has_key: true, remembered: true };
  const discovery = { connection_id: 'c-1', connected: true, models: [{ id: 'm1', can_submit: true }], capabilities: {} };
  const refused = (failure: unknown) => () => {
    throw failure;
  };

  it.each([
    // Without management rights: what the key allows, not an error.
    ['a key without management rights', { code: 'ACCESS_DENIED', status: 403 }, 'inferenceOnly', false],
    // Refused while inference answers: the administrator's sign-in is wanted, not another key.
    ['a management route refused while inference answers', { code: 'ACCESS_DENIED', status: 401 }, 'adminSignInNeeded', false],
    // A server out of reach stays an error.
    ['an unreachable server', { code: 'SERVER_UNREACHABLE', status: null }, 'unreachable', true],
  ])('with %s', async (_, failure, shown, alert) => {
    const { LocalAiPanel } = await import('../src/settings/LocalAiPanel');
    answers.admin_state = () => ({ active: false });
    answers.health = () => ({ version: '1.0.4' });
    answers.discovery = () => discovery;
    answers.installed = refused(failure);
    answers.status = refused(failure);
    answers.hardware = refused(failure);
    answers.journal = () => [];
    render(
      <LocalAiPanel draft={{ connection, discovery, remember: true }} t={t} preferredModel="" onPreferredModel={() => undefined}
        onOpenConnection={() => undefined} trackingInterval={10} />,
    );
    await waitFor(() => expect(sent('installed')).toHaveLength(1));
    await screen.findByRole('button', { name: `${t('ui.test')} · m1` });
    if (alert) {
      expect((await screen.findByRole('alert')).textContent).toContain(t(shown));
    } else {
      await screen.findByText(t(shown));
      expect(screen.queryByRole('alert')).toBeNull();
    }
    for (const other of ['inferenceOnly', 'adminSignInNeeded', 'keyRefused'].filter((key) => key !== shown))
      expect(screen.queryByText(t(other))).toBeNull();
    // The sign-in it asks for is at hand beside it, once.
    if (shown === 'adminSignInNeeded') {
      fireEvent.click(screen.getByRole('button', { name: t('ui.login') }));
      expect(await screen.findByLabelText(t('ui.auth.username'))).toBeTruthy();
    }
    expect((screen.getByRole('button', { name: t('ui.mc.addModel') }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: t('ui.cfg.advanced') }) as HTMLButtonElement).disabled).toBe(true);
  });

  // The key kept in a keyring that stayed locked: the panel names the keyring where the refusal
  // would show, badges the model so, and its action asks the keyring again, then reads the server anew.
  it('names a locked keyring where the key is missing, and reads the server again once the keyring gave it', async () => {
    const { LocalAiPanel } = await import('../src/settings/LocalAiPanel');
    let unlocked = false;
    answers.admin_state = () => ({ active: false });
    answers.health = () => ({ version: '1.0.4' });
    answers.discovery = () => {
      if (!unlocked) throw { code: 'ACCESS_DENIED', status: 401 };
      return discovery;
    };
    answers.installed = () => ({ data: [{ id: 'm1', kind: 'model', name: 'm1' }] });
    answers.status = () => ({ engine_busy: false, resident: null });
    answers.hardware = () => ({ cpu: null, memory_bytes: 0 });
    answers.journal = () => [];
    const asked: number[] = [];
    render(
      <LocalAiPanel draft={{ connection, discovery: { connection_id: 'c-1', connected: false, models: [] }, remember: true }} t={t} preferredModel="" onPreferredModel={() => undefined}
        onOpenConnection={() => undefined} trackingInterval={10} keyNeed={keyNeed({ secret_status: 'required', vault_fault: 'locked' })}
        onAskKeyring={async () => {
          asked.push(1);
          unlocked = true;
          return true;
        }} />,
    );
    await screen.findByText(t('keyringLocked'));
    expect(screen.queryByText(t('keyRefused'))).toBeNull();
    expect(screen.getByText(t('keyringLockedBadge'))).toBeTruthy();
    expect(screen.queryByText(t('ui.configurationRequired'))).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: t('unlockKeyring') }));
    await waitFor(() => expect(sent('discovery')).toHaveLength(2));
    expect(asked).toHaveLength(1);
  });
});

// The Local AI panel of a connection without a key, on a server whose status and installed list are
// as given, once the status shows.
async function showPanel(stated: Record<string, unknown>, installed: unknown[], startFailures: Record<string, unknown> = {}) {
  const { LocalAiPanel } = await import('../src/settings/LocalAiPanel');
  const connection = { id: 'c-1', url: 'http://127.0.0.1:32180', has_key: false, remembered: false };
  const discovery = { connection_id: 'c-1', connected: true, models: [], capabilities: {} };
  answers.admin_state = () => ({ active: false });
  answers.health = () => ({ version: '1.0.4' });
  answers.discovery = () => discovery;
  answers.installed = () => ({ data: installed, start_failures: startFailures });
  answers.status = () => ({ engine_busy: true, resident: null, ...stated });
  answers.hardware = () => ({ cpu: null, memory_bytes: 0 });
  answers.journal = () => [];
  render(
    <LocalAiPanel draft={{ connection, discovery, remember: false }} t={t} preferredModel="" onPreferredModel={() => undefined}
      onOpenConnection={() => undefined} trackingInterval={10} />,
  );
  await screen.findByText(t('ui.inferenceBusy'));
}

// Inference access may read ready while a model's engine cannot start: its row says so, and where
// the reason shows.
it('marks the model whose engine did not start, and no other', async () => {
  const models = [{ id: 'm1', kind: 'model', name: 'One', version: '1' }, { id: 'm2', kind: 'model', name: 'Two', version: '1' }];
  await showPanel({}, models, { m1: { code: 'ENGINE_START_FAILED', output: 'error: invalid argument: off', failed_at: 1 } });
  const row = (name: string) => screen.getByText(name, { selector: 'strong' }).closest('.model-row')!;
  await waitFor(() => expect(row('One').textContent).toContain(t('engineNotStarting')));
  // Each row names the id that requests need.
  expect(row('One').querySelector('code')?.textContent).toBe('m1');
  expect(row('One').textContent).toContain(t('engineStartFailedTest'));
  expect(row('Two').textContent).not.toContain(t('engineNotStarting'));
});

describe('the Local AI panel and the catalog service of the build', () => {
  const model = { id: 'm1', kind: 'model', name: 'Model one', version: '1' };
  const texts = ['noInstalledNoCatalog', 'catalogNotSetUp', 'ui.mc.noInstalled'];

  it.each([
    // The server says its build has none: the truth once, and no way into a catalog that cannot answer.
    ['none, nothing installed', { catalog_service: false }, [], 'noInstalledNoCatalog', false],
    ['none, a model installed', { catalog_service: false }, [model], 'catalogNotSetUp', false],
    ['one, nothing installed', { catalog_service: true }, [], 'ui.mc.noInstalled', true],
    ['one, a model installed', { catalog_service: true }, [model], null, true],
    // An older server does not say: the catalog stays offered, and says itself what it can do.
    ['not stated, nothing installed', {}, [], 'ui.mc.noInstalled', true],
  ])('a catalog service: %s', async (_, stated, installed, shown, offered) => {
    await showPanel(stated, installed);
    // Both the status and the installed list are on screen.
    if (installed.length) await screen.findByText('Model one');
    else await waitFor(() => expect(screen.queryByText(t('ui.loading'))).toBeNull());
    for (const key of texts) expect(screen.queryAllByText(t(key)), key).toHaveLength(key === shown ? 1 : 0);
    const add = screen.queryByRole('button', { name: t('ui.mc.addModel') }) as HTMLButtonElement | null;
    expect(add !== null && !add.disabled).toBe(offered);
  });
});

// The journal keeps the operations of every server the chat started one on; the panel shows this
// one's, and while one of them downloads a first model it asks for no first model.
describe('the downloads of the Local AI panel', () => {
  const record = (reference: string, origin: string, target: string, status: string) =>
    ({ reference, kind: 'install', target, origin, status, connection_id: 'c-0', created_at: 1 });
  async function panel(records: unknown[]) {
    answers.journal = () => records;
    const { LocalAiPanel } = await import('../src/settings/LocalAiPanel');
    const connection = { id: 'c-1', url: 'http://127.0.0.1:32180', has_key: false, remembered: false };
    const discovery = { connection_id: 'c-1', connected: true, models: [], capabilities: {} };
    for (const action of ['admin_state', 'health', 'status', 'hardware']) answers[action] ??= () => ({});
    answers.installed = () => ({ data: [] });
    answers.discovery = () => discovery;
    render(
      <LocalAiPanel draft={{ connection, discovery, remember: false }} t={t} preferredModel="" onPreferredModel={() => undefined}
        onOpenConnection={() => undefined} trackingInterval={10} />,
    );
  }

  it('lists only those of the server it is connected to', async () => {
    await panel([record('r1', 'http://127.0.0.1:32180', 'here-offer', 'cancelled'), record('r2', 'http://10.0.0.2:32180', 'elsewhere-offer', 'running')]);
    expect(await screen.findByText('here-offer')).toBeTruthy();
    expect(screen.queryByText('elsewhere-offer')).toBeNull();
    // The other server's download is no first model on its way here.
    expect(screen.getByText(t('ui.mc.noInstalled'))).toBeTruthy();
  });

  it('says a first model is on its way while one downloads', async () => {
    await panel([record('r1', 'http://127.0.0.1:32180', 'here-offer', 'running')]);
    expect(await screen.findByText(t('ui.mc.firstModelComing'))).toBeTruthy();
    expect(screen.queryByText(t('ui.mc.noInstalled'))).toBeNull();
  });
});

// A first run on a server with a catalog: its notice leads there.
it('a first run leads to the catalog', async () => {
  answers.catalog = () => ({ catalog: { offers: [] }, listing: { source: 'public', search: null, repositories: [], unavailable: [] } });
  await showPanel({ catalog_service: true }, []);
  fireEvent.click(await screen.findByRole('button', { name: t('ui.mc.browse') }));
  await screen.findByText(t('ui.mc.hubSource'));
  expect(sent('catalog')).toHaveLength(1);
});

describe('the Local AI panel and the administrator password of the server', () => {
  it.each([
    ['has none', { admin_password_enabled: false }, false],
    ['has one', { admin_password_enabled: true }, true],
    ['does not say', {}, true],
  ])('a server that %s', async (_, stated, signIn) => {
    await showPanel(stated, []);
    expect(screen.queryByRole('button', { name: t('ui.login') }) !== null).toBe(signIn);
    expect(screen.queryByText(t('noAdminPassword'), { exact: false }) !== null).toBe(!signIn);
    // The panel's connection has no key: the sign-in is not told apart from one.
    expect(screen.queryByText(t('temporaryAdminNoKey'), { exact: false }) !== null).toBe(signIn);
    expect(screen.queryByText(t('temporaryAdmin'), { exact: false })).toBeNull();
  });
});

describe('the catalog', () => {
  it.each([
    // A build without a catalog service: one plain sentence, no refresh that could never help.
    ['without a catalog service in the build', { code: 'KELDO_CREDENTIAL_MISSING', status: 503 }, 'catalogNotSetUp'],
    // No conversation is at stake in the catalog: the words say none is kept.
    ['while the catalog service is out of reach', { code: 'KELDO_UNAVAILABLE', status: 503 }, 'operationFailed'],
    // The public hub's own words, with the refresh that asks again once it may.
    ['while the model hub asks to wait', { code: 'HUB_RATE_LIMITED', status: 503 }, 'hubRateLimited'],
  ])('%s', async (_, failure, shown) => {
    const { CatalogDialog } = await import('../src/settings/CatalogDialog');
    answers.catalog = () => {
      throw failure;
    };
    render(<CatalogDialog t={t} manage={manage} installed={[]} context={context} trackingInterval={10} onChanged={() => undefined} onClose={() => undefined} />);
    await waitFor(() => expect(sent('catalog')).toHaveLength(1));
    const retry = shown !== 'catalogNotSetUp';
    if (retry) {
      expect((await screen.findByRole('alert')).textContent).toContain(t(shown));
      expect(screen.queryByText(t('catalogNotSetUp'))).toBeNull();
    } else {
      await screen.findByText(t('catalogNotSetUp'));
      expect(screen.queryByRole('alert')).toBeNull();
      expect(screen.queryByText(t('operationFailed'))).toBeNull();
    }
    expect(screen.queryByText(t('ui.mc.hubSource'))).toBeNull();
    expect(screen.queryByRole('button', { name: t('ui.refresh') }) !== null).toBe(retry);
  });

  // An offer of the hub with what its listing tells, and one of the catalog service with no downloads counted.
  const hubOffer = {
    id: 'Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M', kind: 'model', name: 'Qwen/Qwen2.5-0.5B-Instruct-GGUF · Q4_K_M', version: 'main',
    license: 'apache-2.0', download_bytes: 536870912,
    model_info: {
      model_id: 'Qwen/Qwen2.5-0.5B-Instruct-GGUF', quantization: 'Q4_K_M', minimum_ram_bytes: 43 * 1024 ** 3,
      evidence_documents: { provenance: { source: 'hub', downloads: 91234 } },
    },
  };
  const serviceOffer = { id: 'medium-1', kind: 'model', name: 'Medium', version: '1.0', model_info: { model_id: 'medium', quantization: 'Q8_0' } };
  const engine = { repository: 'ggml-org/llama.cpp', code: 'ENGINE_ASSET_MISSING' };
  it.each([
    ['the public sources with an engine', 'public', [hubOffer], [], true, null],
    // No build of the engine for this machine: the offers stay listed, with why none installs.
    ['the public sources without an engine', 'public', [hubOffer], [engine], true, 'engineAssetMissing'],
    ['the catalog service', 'service', [serviceOffer], [], false, null],
  ])('the offers of %s', async (_, source, offers, unavailable, public_, note) => {
    const { CatalogDialog } = await import('../src/settings/CatalogDialog');
    answers.catalog = () => ({ catalog: { offers }, listing: { source, search: null, repositories: [], unavailable } });
    // A server of 23.5 GiB: the hub's offer asks for more.
    render(<CatalogDialog t={t} manage={manage} installed={[]} context={context} trackingInterval={10} serverMemory={23.5 * 1024 ** 3}
      onChanged={() => undefined} onClose={() => undefined} />);
    // Titled as the console titles it, without the version the listing keeps.
    const card = (await screen.findByText(offers[0].model_info.model_id, { selector: 'strong' })).closest('article')!;
    expect(card.textContent).not.toContain(offers[0].version);
    expect(card.textContent).toContain(offers[0].model_info.quantization);
    expect(card.querySelector('.warning')?.textContent ?? null).toBe(public_ ? 'Server RAM is below the published minimum.' : null);
    // The id requests will name it by.
    expect(card.querySelector('code')?.textContent).toBe(offers[0].id);
    expect(screen.queryByText(t('ui.mc.hubSource')) !== null).toBe(public_);
    expect(screen.queryByText(t('ui.mc.hubDownloads', { count: '91,234' })) !== null).toBe(public_);
    // Sizes in the console's words: a file below a GiB in MiB.
    if (public_) expect(card.textContent).toContain('512 MiB');
    if (note) expect((screen.getByRole('alert')).textContent).toContain(t(note));
    else expect(screen.queryByRole('alert')).toBeNull();
  });

  // What the listing says of its sources at their limits: a name the hub does not know, an image model, a gated
  // repository's offer, and the release list out of reach with when it is asked again.
  it('says why repositories gave no offer, which offer is gated, and when the release list is asked again', async () => {
    const { CatalogDialog } = await import('../src/settings/CatalogDialog');
    const unavailable = [
      { repository: 'Qwen/Qwen2.5-0.5B-Instruct-GUFF', code: 'HUB_REPOSITORY_NOT_FOUND', retry_at: null },
      { repository: 'city96/FLUX.1-dev-gguf', code: 'MODEL_NOT_CHAT', retry_at: null },
      { repository: 'ggml-org/llama.cpp', code: 'ENGINE_RELEASES_RATE_LIMITED', retry_at: 1750003000 },
    ];
    answers.catalog = () => ({
      catalog: { offers: [{ ...hubOffer, gated: 'manual' }] },
      listing: { source: 'public', search: null, repositories: ['Qwen/Qwen2.5-0.5B-Instruct-GUFF'], unavailable },
    });
    render(<CatalogDialog t={t} manage={manage} installed={[]} context={context} trackingInterval={10} onChanged={() => undefined} onClose={() => undefined} />);
    const card = (await screen.findByText(hubOffer.model_info.model_id, { selector: 'strong' })).closest('article')!;
    expect(card.textContent).toContain(t('ui.mc.gated'));
    expect(card.textContent).toContain(t('ui.mc.gatedHelp'));
    const notOffered = screen.getByText(t('ui.mc.notOffered')).closest('section')!;
    expect(notOffered.textContent).toContain(t('ui.mc.repositoryNotFound'));
    expect(notOffered.textContent).toContain(t('ui.mc.modelNotChat'));
    expect(screen.getByRole('alert').textContent).toContain(t('ui.mc.releasesRateLimited'));
    expect(screen.getByRole('alert').textContent).not.toContain(t('hubRateLimited'));
    expect(screen.getByText(t('ui.mc.engineNone'), { exact: false }).textContent).toContain(t('ui.mc.nextAttempt', { time: '' }).split(':')[0]);
  });

  // A not-offered repository says what said so; an added one can be removed there, by a refresh that
  // carries the others. The hub's list out of reach: the last one shown, and that said.
  it('names what said a repository is not offered, removes an added one, and says the last list stands', async () => {
    const { CatalogDialog } = await import('../src/settings/CatalogDialog');
    const listing = {
      source: 'public', search: null, repositories: ['me/huge-GGUF', 'me/ok-GGUF'],
      unavailable: [
        { repository: 'me/huge-GGUF', code: 'HUB_REPOSITORY_TOO_LARGE', retry_at: null, detail: null },
        { repository: 'Qwen/Qwen3-Embedding-0.6B-GGUF', code: 'MODEL_NOT_CHAT', retry_at: null, detail: 'feature-extraction' },
      ],
      hub_list: { code: 'HUB_UNAVAILABLE', retry_at: null, listed_at: 1750000000 },
    };
    answers.catalog = () => ({ catalog: { offers: [hubOffer] }, listing });
    answers.refresh_catalog = () => ({ catalog: { offers: [hubOffer] }, listing: { ...listing, repositories: ['me/ok-GGUF'], unavailable: [], hub_list: null } });
    render(<CatalogDialog t={t} manage={manage} installed={[]} context={context} trackingInterval={10} onChanged={() => undefined} onClose={() => undefined} />);
    const notOffered = (await screen.findByText(t('ui.mc.notOffered'))).closest('section')!;
    const huge = notOffered.querySelector('[data-repository="me/huge-GGUF"]')!;
    expect(huge.textContent).toContain(t('ui.mc.repositoryTooLarge'));
    const embedding = notOffered.querySelector('[data-repository="Qwen/Qwen3-Embedding-0.6B-GGUF"]')!;
    expect(embedding.textContent).toContain(t('ui.mc.modelNotChat'));
    expect(embedding.textContent).toContain('feature-extraction');
    expect(embedding.querySelector('button')).toBeNull();
    expect(screen.getByText(t('ui.mc.hubListKept'), { exact: false }).textContent).toContain('HUB_UNAVAILABLE');
    huge.querySelector('button')!.click();
    await waitFor(() => expect(sent('refresh_catalog')).toHaveLength(1));
    expect(sent('refresh_catalog')[0].args).toEqual({ repositories: ['me/ok-GGUF'] });
    await waitFor(() => expect(screen.queryByText(t('ui.mc.notOffered'))).toBeNull());
  });
});
