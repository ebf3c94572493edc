import { describe, expect, it } from 'vitest';
import type { ConnectionInfo, Preferences } from '../src/records';
import {
  acceptCalibration, capacityKey, editorGpuSettings, changeAddress, changeKey, DEFAULT_ADDRESS, formatGiB, gpuSettingsOf, initialFields,
  isDirty, isFinalOperation, isIdleTimeoutValid, isOutputBudgetValid, isProfileValid, keyKeepable, managementRequest,
  modeOf, operationLabel, outputBudgetOf, panelContext, phaseKey, planNoticeKey, progressOf, randomUuid, reconcileProfile,
  saveSettingsRequest, switchMode, testConnectionRequest, visibleOffers, withGpuSetting, emptyDiscovery,
  type ConnectionDraft, type Profile,
} from '../src/settings/rules';

const saved: ConnectionInfo = { id: 'c-1', url: 'https://ai.example:8443', has_key: true, remembered: true };
const savedDraft: ConnectionDraft = { connection: saved, discovery: emptyDiscovery, remember: true };
const preferences: Preferences = { locale: 'auto', theme: 'system', output_budget: 1024, preferred_model: null };

describe('settings dialog', () => {
  it.each([
    ['0', false], ['131073', false], ['1.5', false], ['', false], ['-1', false],
    ['1', true], ['131072', true], ['4096', true],
  ])('an output budget typed as %j enables save: %s', (typed, valid) => {
    expect(isOutputBudgetValid(outputBudgetOf(typed))).toBe(valid);
  });

  it('is dirty after a changed preference or with a tested connection only', () => {
    expect(isDirty({ ...preferences }, preferences, savedDraft)).toBe(false);
    expect(isDirty({ ...preferences, theme: 'dark' }, preferences, savedDraft)).toBe(true);
    expect(isDirty({ ...preferences, preferred_model: 'm1' }, preferences, null)).toBe(true);
    expect(isDirty(preferences, preferences, { ...savedDraft, ticket: 't-1' })).toBe(true);
  });

  it('saves the ticket or null, and remember only with a connection', () => {
    const stored = { ...preferences, preferred_model: 'm1' };
    expect(saveSettingsRequest(stored, null, false)).toEqual({ op: 'save_settings', preferences: stored, ticket: null });
    expect(saveSettingsRequest(stored, { ...savedDraft, ticket: 't-1' }, false)).toEqual({
      op: 'save_settings', preferences: stored, ticket: 't-1', remember: true,
    });
    expect(saveSettingsRequest(preferences, savedDraft, true)).toMatchObject({ ticket: null, remember: false });
  });

  it.each([null, undefined, ''])('sends no preferred model (%j) as the empty text the backend stores', (model) => {
    const request = saveSettingsRequest({ ...preferences, preferred_model: model }, null, false);
    expect(request.preferences).toEqual({ ...preferences, preferred_model: '' });
  });
});

describe('connection dialog', () => {
  it.each([
    ['http://localhost:32180', 'local'], ['http://127.0.0.1:9000/x', 'local'], ['http://[::1]:1', 'local'],
    ['https://ai.example', 'remote'], ['localhost:32180', 'remote'], ['not an address', 'remote'], ['', 'remote'],
  ])('%j is %s', (address, mode) => {
    expect(modeOf(address)).toBe(mode);
  });

  it('starts a new connection at the local default, a saved one at its address with keep key', () => {
    expect(initialFields(null)).toEqual({ address: DEFAULT_ADDRESS, key: '', keepKey: false, mode: 'local' });
    expect(initialFields(savedDraft)).toEqual({ address: saved.url, key: '', keepKey: true, mode: 'remote' });
  });

  it('keeps the address for remote mode and resets it for local mode', () => {
    const typed = { address: 'https://ai.example', key: 'k', keepKey: true, mode: 'remote' as const };
    expect(switchMode({ ...initialFields(null) }, 'remote')).toMatchObject({ address: DEFAULT_ADDRESS, mode: 'remote' });
    expect(switchMode(typed, 'local')).toEqual({ address: DEFAULT_ADDRESS, key: '', keepKey: false, mode: 'local' });
  });

  it.each([
    ['another origin', 'https://other.example:8443', ''],
    ['another port', 'https://ai.example:9443', ''],
    ['an address that does not parse', 'ai.example', ''],
    ['a changed path only', 'https://ai.example:8443/base', 'secret'],
  ])('editing to %s leaves the typed key %j and unticks keep key', (_, address, key) => {
    const fields = changeAddress({ ...initialFields(savedDraft), key: 'secret' }, address);
    expect(fields.key).toBe(key);
    expect(fields.keepKey).toBe(false);
  });

  it('switches to local mode for a loopback address', () => {
    expect(changeAddress(initialFields(null), 'http://127.0.0.1:32180').mode).toBe('local');
    expect(changeAddress(initialFields(null), 'https://ai.example').mode).toBe('remote');
  });

  it('sends key null with keep_key only when no key is typed', () => {
    const keep = initialFields(savedDraft);
    expect(testConnectionRequest(keep, savedDraft)).toEqual({ op: 'test_connection', url: saved.url, key: null, keep_key: true });
    const typed = changeKey(keep, 'new-key');
    expect(typed.keepKey).toBe(false);
    expect(testConnectionRequest(typed, savedDraft)).toMatchObject({ key: 'new-key', keep_key: false });
    expect(testConnectionRequest({ ...typed, keepKey: true }, savedDraft)).toMatchObject({ key: 'new-key', keep_key: false });
    expect(testConnectionRequest(keep, { ...savedDraft, ticket: 't-0' })).toMatchObject({ base_ticket: 't-0' });
  });

  it('offers and sends the saved key only at its own address', () => {
    const fields = initialFields(savedDraft);
    expect(keyKeepable(fields, savedDraft)).toBe(true);
    expect(keyKeepable(fields, { ...savedDraft, connection: { ...saved, has_key: false } })).toBe(false);
    // Another address, even one of the same server, and back: the key goes only to its own.
    for (const address of [`${saved.url}/v`, 'https://other.example']) {
      const elsewhere = { ...fields, address, keepKey: true };
      expect(keyKeepable(elsewhere, savedDraft)).toBe(false);
      expect(testConnectionRequest(elsewhere, savedDraft)).toMatchObject({ url: address, key: '', keep_key: false });
    }
    expect(keyKeepable(changeAddress(changeAddress(fields, 'https://other.example'), saved.url), savedDraft)).toBe(true);
  });
});

describe('management requests', () => {
  it('name the tested ticket before the saved connection, and carry use_admin only when given', () => {
    expect(managementRequest(panelContext(savedDraft, undefined), 'admin_state')).toEqual({
      op: 'management', connection_id: 'c-1', action: 'admin_state', args: {},
    });
    expect(managementRequest(panelContext({ ...savedDraft, ticket: 't-1' }, true), 'profile', { model: 'm1' })).toEqual({
      op: 'management', ticket: 't-1', use_admin: true, action: 'profile', args: { model: 'm1' },
    });
    expect(managementRequest({ connection_id: 'c-1', use_admin: false, reference: 'r-1' }, 'track')).toMatchObject({ reference: 'r-1', args: {} });
  });

  it('draws version 4 probe ids', () => {
    expect(randomUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('formatting and states', () => {
  it.each([
    [1024 ** 3, '1 GiB'], [1.5 * 1024 ** 3, '1.5 GiB'], [1234567890, '1.15 GiB'], [0, '0 GiB'],
    [NaN, '—'], [Infinity, '—'], ['5', '—'], [null, '—'], [undefined, '—'],
  ])('formatGiB(%j) is %j', (bytes, text) => {
    expect(formatGiB(bytes)).toBe(text);
  });

  it.each([
    ['running', 'ui.queue.status.running', false], ['completed', 'ui.queue.status.completed', true],
    ['failed', 'ui.queue.status.failed', true], ['rejected', 'ui.queue.status.failed', true],
    ['cancelled', 'ui.queue.status.cancelled', true], ['tracking', 'ui.queue.result.pending', false],
    ['admission_unknown', 'operationUncertain', false], ['unknown', 'unknown', false],
    ['toString', 'unknown', false], ['', 'unknown', false],
  ])('status %j reads %s (final: %s)', (status, key, final) => {
    expect(operationLabel(status)).toBe(key);
    expect(isFinalOperation(status)).toBe(final);
  });

  it.each([
    ['downloading', 'ui.mc.downloading'], ['publishing', 'ui.mc.publishing'], ['queued', 'ui.queue.result.pending'], [null, 'ui.queue.result.pending'],
  ])('phase %j reads %s', (phase, key) => {
    expect(phaseKey(phase)).toBe(key);
  });

  it.each([
    [50, 200, 0.25], [300, 200, 1], [-5, 200, 0], [5, 0, null], [5, null, null], [undefined, 10, null],
  ])('progress of %j of %j is %j', (bytes, total, value) => {
    expect(progressOf(bytes, total)).toBe(value);
  });

  it.each([
    [0, true], [10, true], [86400, true], [5, false], [86401, false], [9.5, false], [NaN, false], [-1, false],
  ])('idle timeout %j is valid: %s', (value, valid) => {
    expect(isIdleTimeoutValid(value)).toBe(valid);
  });
});

describe('profiles', () => {
  const base: Profile = { revision: 3, engine: 'llama', backend: 'cuda', device: null, context: 4096, threads: 0, batch: 512, gpu_layers: 40 };

  it.each([
    ['cuda below the maximum', { backend: 'cuda', gpu_layers: 40 }, { cuda: { mode: 'custom', layers: 40 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['vulkan at the maximum', { backend: 'vulkan', gpu_layers: 999 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['cuda above the maximum', { backend: 'cuda', gpu_layers: 4000 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
    ['cpu', { backend: 'cpu', gpu_layers: 0 }, { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'maximum', layers: 999 } }],
  ])('without gpu_settings, %s derives its settings', (_, members, expected) => {
    expect(gpuSettingsOf({ ...base, ...members })).toEqual(expected);
  });

  it('keeps stored gpu_settings and writes one backend back', () => {
    const stored = { cuda: { mode: 'custom', layers: 12 }, vulkan: { mode: 'maximum', layers: 999 } };
    expect(gpuSettingsOf({ ...base, gpu_settings: stored })).toBe(stored);
    expect(withGpuSetting(base, 'vulkan', { mode: 'custom', layers: 7 }).gpu_settings).toEqual({
      cuda: { mode: 'custom', layers: 40 }, vulkan: { mode: 'custom', layers: 7 },
    });
  });

  it('derives the editor settings from the profile as read until they are edited', () => {
    const switched = { ...base, backend: 'vulkan' };
    expect(editorGpuSettings(switched, base)).toEqual(gpuSettingsOf(base));
    const stored = { cuda: { mode: 'maximum', layers: 999 }, vulkan: { mode: 'custom', layers: 9 } };
    expect(editorGpuSettings({ ...switched, gpu_settings: stored }, base)).toBe(stored);
  });

  it.each([
    [{}, true], [{ context: 511 }, false], [{ context: 262145 }, false], [{ context: 4096.5 }, false],
    [{ threads: 513 }, false], [{ threads: -1 }, false], [{ batch: 31 }, false], [{ batch: 8193 }, false],
    [{ gpu_settings: { cuda: { mode: 'custom', layers: 1000 }, vulkan: { mode: 'maximum', layers: 999 } } }, false],
    [{ gpu_settings: { cuda: { mode: 'custom', layers: NaN }, vulkan: { mode: 'maximum', layers: 999 } } }, false],
  ])('the profile changed by %j is valid: %s', (change, valid) => {
    expect(isProfileValid({ ...base, ...change } as Profile)).toBe(valid);
  });

  describe('a calibration result', () => {
    const start = { profileText: JSON.stringify(base), backend: 'cuda' };
    const good = { backend: 'cuda', engine: 'llama', context: 4096, gpu_layers: 40 };

    it('sets the calibrated backend to custom layers in the draft', () => {
      const profile = acceptCalibration(start, base, { ...good, gpu_layers: 33 });
      expect(profile.gpu_settings).toEqual({ cuda: { mode: 'custom', layers: 33 }, vulkan: { mode: 'maximum', layers: 999 } });
      expect(base.gpu_settings).toBeUndefined();
    });

    it.each([
      ['for another backend', base, { ...good, backend: 'vulkan' }],
      ['after an edit', { ...base, batch: 1024 }, good],
      ['with a smaller context', base, { ...good, context: 2048 }],
      ['for another engine', base, { ...good, engine: 'other' }],
      ['with layers out of range', base, { ...good, gpu_layers: 1000 }],
      ['without layers', base, { ...good, gpu_layers: undefined }],
    ])('%s is inconclusive', (_, profile, result) => {
      expect(() => acceptCalibration(start, profile, result)).toThrow(expect.objectContaining({ code: 'CALIBRATION_INCONCLUSIVE' }));
    });
  });

  it('reconciles onto the server revision, keeping the edited settings', () => {
    const server: Profile = { ...base, revision: 4, context: 8192, threads: 6 };
    const edited: Profile = { ...base, backend: 'vulkan', context: 2048 };
    expect(reconcileProfile(edited, server)).toEqual({ ...edited, revision: 4 });
  });
});

describe('catalog and plans', () => {
  const offers = [
    { id: 'qwen-7b', kind: 'model', name: 'Qwen Chat' },
    { id: 'llama-8b', kind: 'model', name: 'Llama' },
    { id: 'llama-engine', kind: 'engine', name: 'Llama engine' },
  ];
  it.each([
    ['', ['qwen-7b']], ['QWEN', ['qwen-7b']], ['chat qwen', ['qwen-7b']], ['llama', []], ['zzz', []],
  ])('filter %j without installed llama-8b shows %j', (filter, ids) => {
    expect(visibleOffers(offers, ['llama-8b'], filter).map((offer) => offer.id)).toEqual(ids);
  });

  it.each([
    [{ can_install: true }, null], [{ can_install: false, reason: 'INSTALLATION_SPACE_REQUIRED' }, 'ui.mc.spaceRequired'],
    [{ can_install: false, reason: 'PLAN_CHANGED' }, 'ui.mc.planChanged'], [{ can_install: 'true' }, 'ui.mc.planChanged'],
  ])('plan %j shows %j', (plan, key) => {
    expect(planNoticeKey(plan)).toBe(key);
  });

  it.each([
    ['unknown', 'ui.mc.capacityUnknown'], ['insufficient', 'ui.mc.spaceRequired'], ['sufficient', 'ui.ready'], ['not_required', 'unknown'],
  ])('capacity %j reads %s', (status, key) => {
    expect(capacityKey(status)).toBe(key);
  });
});
