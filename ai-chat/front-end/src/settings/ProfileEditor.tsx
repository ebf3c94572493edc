import { useEffect, useRef, useState } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import { DiscardPrompt } from './DiscardPrompt';
import { errorCode } from '../helpers';
import type { InstalledEntry, Manage, OperationRecord } from './management';
import { OperationTracker } from './OperationTracker';
import {
  acceptCalibration, conflictView, editorGpuSettings, effectiveGpuBackend, gpuSettingFor, isProfileValid, reconcileProfile, withGpuSetting,
  type CalibrationStart, type GpuBackend, type ManagementContext, type Profile,
} from './rules';

interface BackendState { backend: string; availability?: string; reason?: string | null; devices?: string[] }

interface Props {
  t: Translate;
  manage: Manage;
  model: InstalledEntry;
  engines: InstalledEntry[];
  // The server looked for GPUs and found none: no layers to place, no device to choose.
  noGpu?: boolean;
  context: ManagementContext;
  trackingInterval: number;
  onChanged: () => void;
  onClose: () => void;
}

const BACKENDS = ['auto', 'cpu', 'cuda', 'vulkan'] as const;

function numberOf(text: string): number {
  return text.trim() === '' ? NaN : Number(text);
}

export function ProfileEditor({ t, manage, model, engines, noGpu = false, context, trackingInterval, onChanged, onClose }: Props) {
  const [stored, setStored] = useState<Profile | null>(null);
  const [edited, setEdited] = useState<Profile | null>(null);
  const [gpuTab, setGpuTab] = useState<GpuBackend>('cuda');
  const [backends, setBackends] = useState<BackendState[]>([]);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [notice, setNotice] = useState<'saved' | 'draftOnly' | null>(null);
  const [conflict, setConflict] = useState<Profile | null>(null);
  const [calibration, setCalibration] = useState<{ start: CalibrationStart; record: OperationRecord } | null>(null);
  const [closePrompt, setClosePrompt] = useState(false);
  const engineRef = useRef<string | undefined>(undefined);

  const readProfile = async () => (await manage<{ profile: Profile }>('profile', { model: model.id })).profile;

  useEffect(() => {
    readProfile().then(
      (profile) => {
        setStored(profile);
        setEdited(profile);
        setGpuTab(profile.backend === 'vulkan' ? 'vulkan' : 'cuda');
      },
      setFailure,
    );
    // once, on opening
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const engine = edited?.engine;
  engineRef.current = engine;
  useEffect(() => {
    if (!engine) return;
    manage<{ backends?: BackendState[] }>('backends', { model: model.id, engine }).then(
      (reply) => engineRef.current === engine && setBackends(Array.isArray(reply?.backends) ? reply.backends : []),
      () => engineRef.current === engine && setBackends([]),
    );
  }, [engine, manage, model.id]);

  if (!edited) {
    return (
      <Modal title={`${t('ui.configure')} · ${model.name ?? model.id}`} closeLabel={t('close')} onClose={onClose} wide>
        {failure ? <ErrorNote failure={failure} t={t} /> : <p className="muted">{t('ui.loading')}</p>}
      </Modal>
    );
  }

  const edit = (next: Profile) => {
    setEdited(next);
    setNotice(null);
  };
  const effective = effectiveGpuBackend(edited, gpuTab);
  const gpuSettings = editorGpuSettings(edited, stored);
  const setting = gpuSettingFor(gpuSettings, effective);
  const editGpu = (mode: string, layers: number) => edit(withGpuSetting(edited, effective, { mode, layers }, gpuSettings));
  const availability = (backend: string) => backends.find((entry) => entry.backend === backend)?.availability;
  const valid = isProfileValid(edited);
  const dirty = JSON.stringify(edited) !== JSON.stringify(stored);
  const compatible = model.compatible_engines ?? [];
  const engineChoices = engines.filter((entry) => !compatible.length || compatible.includes(entry.id) || entry.id === edited.engine);
  if (edited.engine && !engineChoices.some((entry) => entry.id === edited.engine)) engineChoices.unshift({ id: edited.engine, kind: 'engine' });
  const devices = backends.find((entry) => entry.backend === effective)?.devices ?? [];
  const listedSomewhere = backends.some((entry) => entry.devices?.includes(edited.device ?? ''));

  const apply = async () => {
    setRunning(true);
    setFailure(null);
    try {
      await manage('save_profile', { model: model.id, profile: edited });
      const fresh = await readProfile();
      setStored(fresh);
      setEdited(fresh);
      setNotice('saved');
      onChanged();
    } catch (error) {
      setFailure(error);
      if (errorCode(error) === 'REVISION_CONFLICT') {
        readProfile().then(setConflict, () => undefined);
      }
    } finally {
      setRunning(false);
    }
  };

  const calibrate = async () => {
    const start = { profileText: JSON.stringify(edited), backend: effective };
    setRunning(true);
    setFailure(null);
    try {
      const record = await manage<OperationRecord>('calibrate', { model: model.id, profile: edited, backend: effective });
      setCalibration({ start, record });
    } catch (error) {
      setFailure(error);
    } finally {
      setRunning(false);
    }
  };

  const useResult = (result: Record<string, unknown>) => {
    if (!calibration) return;
    try {
      setEdited(acceptCalibration(calibration.start, edited, result, editorGpuSettings(edited, stored)));
      setNotice('draftOnly');
    } catch (error) {
      setFailure(error);
    }
  };

  const requestClose = () => {
    if (running) return;
    if (dirty) setClosePrompt(true);
    else onClose();
  };

  return (
    <Modal
      title={`${t('ui.configure')} · ${model.name ?? model.id}`}
      closeLabel={t('close')}
      onClose={requestClose}
      wide
      edited={dirty}
      footer={
        <>
          <button type="button" onClick={requestClose}>{t('cancel')}</button>
          <button type="button" className="primary" disabled={!valid || running} onClick={() => void apply()}>{t('applyServer')}</button>
        </>
      }
    >
      <div className="settings-stack">
        <p className="notice">{t('serverShared')}</p>
        <label className="field">
          <span>{t('ui.engine')}</span>
          <select value={edited.engine ?? ''} onChange={(event) => edit({ ...edited, engine: event.target.value })}>
            {engineChoices.map((entry) => <option key={entry.id} value={entry.id}>{`${entry.name ?? entry.id} · ${entry.version ?? ''}`}</option>)}
          </select>
        </label>
        <label className="field">
          <span>{t('ui.cfg.backend')}</span>
          <select value={edited.backend ?? 'auto'} onChange={(event) => edit({ ...edited, backend: event.target.value, device: null })}>
            {BACKENDS.map((backend) => (
              <option key={backend} value={backend} disabled={backend !== 'auto' && backend !== edited.backend && availability(backend) === 'unavailable'}>
                {backend === 'auto' ? t('ui.cfg.automatic') : backend === 'cpu' ? t('ui.cfg.cpu') : backend.toUpperCase()}
              </option>
            ))}
          </select>
        </label>
        <div className="chips">
          {backends.map((entry) => (
            <span className="badge" key={entry.backend} title={entry.reason ?? undefined}>
              {`${entry.backend.toUpperCase()}: ${entry.availability === 'available' ? t('ui.ready') : entry.availability === 'unavailable' ? t('ui.disabled') : t('unknown')}`}
            </span>
          ))}
        </div>
        {noGpu && edited.backend !== 'cpu' ? <p className="notice">{t('ui.cfg.noGpu')}</p> : null}
        {!noGpu && edited.backend !== 'cpu' ? (
          <>
            {edited.backend === 'auto' ? (
              <label className="field">
                <span>{t('ui.cfg.gpuFor')}</span>
                <select value={gpuTab} onChange={(event) => setGpuTab(event.target.value as GpuBackend)}>
                  <option value="cuda">CUDA</option>
                  <option value="vulkan">VULKAN</option>
                </select>
              </label>
            ) : null}
            <label className="field">
              <span>{t('ui.device')}</span>
              <select value={edited.device ?? ''} onChange={(event) => edit({ ...edited, device: event.target.value === '' ? null : event.target.value })}>
                <option value="">{t('autoLocale')}</option>
                {edited.device && !listedSomewhere ? <option value={edited.device}>{edited.device}</option> : null}
                {devices.map((device) => <option key={device} value={device}>{device}</option>)}
              </select>
            </label>
            <div className="chips" role="radiogroup" aria-label={effective.toUpperCase()}>
              <label className="check">
                <input type="radio" name="gpu-mode" checked={setting.mode !== 'custom'} onChange={() => editGpu('maximum', 999)} />
                {t('ui.cfg.maximum')}
              </label>
              <label className="check">
                <input type="radio" name="gpu-mode" checked={setting.mode === 'custom'} onChange={() => editGpu('custom', setting.layers)} />
                {t('ui.cfg.custom')}
              </label>
            </div>
            {setting.mode === 'custom' ? (
              <label className="field">
                <span>{t('ui.gpuLayers')}</span>
                <input type="number" min={0} max={999} step={1} value={Number.isFinite(setting.layers) ? setting.layers : ''} onChange={(event) => editGpu('custom', numberOf(event.target.value))} />
                <small className="muted">{t('ui.cfg.layersHelp')}</small>
              </label>
            ) : null}
            <div>
              <button type="button" disabled={running || !valid || availability(effective) !== 'available'} onClick={() => void calibrate()}>
                {t('ui.cfg.determine')}
              </button>
            </div>
          </>
        ) : null}
        <details>
          <summary>{t('ui.cfg.advanced')}</summary>
          <div className="settings-stack">
            <label className="field">
              <span>{t('ui.cfg.defaultContext')}</span>
              <input type="number" min={512} max={262144} value={Number.isFinite(edited.context) ? edited.context : ''} onChange={(event) => edit({ ...edited, context: numberOf(event.target.value) })} />
              <small className="muted">{t('profileContextHint')}</small>
            </label>
            <label className="field">
              <span>{t('ui.cfg.cpuThreadsMode')}</span>
              <select value={edited.threads === 0 ? 'auto' : 'custom'} onChange={(event) => edit({ ...edited, threads: event.target.value === 'auto' ? 0 : 1 })}>
                <option value="auto">{t('ui.cfg.threadsAutomatic')}</option>
                <option value="custom">{t('ui.cfg.custom')}</option>
              </select>
              <small className="muted">{t('ui.cfg.cpuThreadsHelp')}</small>
            </label>
            {edited.threads !== 0 ? (
              <label className="field">
                <span>{t('ui.threads')}</span>
                <input type="number" min={1} max={512} value={Number.isFinite(edited.threads) ? edited.threads : ''} onChange={(event) => edit({ ...edited, threads: numberOf(event.target.value) })} />
              </label>
            ) : null}
            <label className="field">
              <span>{t('ui.batch')}</span>
              <input type="number" min={32} max={8192} value={Number.isFinite(edited.batch) ? edited.batch : ''} onChange={(event) => edit({ ...edited, batch: numberOf(event.target.value) })} />
            </label>
          </div>
        </details>
        {notice === 'saved' ? <p role="status">{`${t('ui.saved')} · ${t('futureJobs')}`}</p> : null}
        {notice === 'draftOnly' ? <p className="notice" role="status">{t('draftOnly')}</p> : null}
        {failure ? <ErrorNote failure={failure} t={t} /> : null}
        {conflict ? (
          <section className="conflict">
            <h3>{t('reconcileDraft')}</h3>
            <div className="conflict-columns">
              <div>
                <h4>{t('localOnly')}</h4>
                <pre>{conflictView(edited)}</pre>
              </div>
              <div>
                <h4>AI Server</h4>
                <pre>{conflictView(conflict)}</pre>
              </div>
            </div>
            <div className="chips">
              <button type="button" onClick={() => { setStored(conflict); setEdited(conflict); setConflict(null); setFailure(null); }}>{t('reloadServer')}</button>
              <button type="button" onClick={() => { setStored(conflict); setEdited(reconcileProfile(edited, conflict)); setConflict(null); setFailure(null); }}>{t('reconcileDraft')}</button>
            </div>
          </section>
        ) : null}
      </div>
      {calibration ? (
        <OperationTracker
          t={t}
          record={calibration.record}
          context={context}
          interval={trackingInterval}
          onResult={useResult}
          onClose={() => setCalibration(null)}
        />
      ) : null}
      {closePrompt ? (
        <DiscardPrompt t={t} onKeep={() => setClosePrompt(false)} onDiscard={onClose}>
          <p>{t('draftOnly')}</p>
        </DiscardPrompt>
      ) : null}
    </Modal>
  );
}
