import { useEffect, useMemo, useRef, useState } from 'react';
import { Check, Lock, Play, RefreshCw, SlidersHorizontal, Trash2 } from 'lucide-react';
import { invokeChat } from '../bridge';
import { failureStatus, type KeyNeed } from '../helpers';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import type { Discovery } from '../records';
import { AdminLoginDialog } from './AdminLoginDialog';
import { CatalogDialog } from './CatalogDialog';
import { ErrorNote, lacksPermission } from './ErrorNote';
import { manageWith, type InstalledEntry, type OperationRecord } from './management';
import { ModelProbeDialog } from './ModelProbeDialog';
import { InstallPlanDialog } from './InstallPlanDialog';
import { OperationTracker } from './OperationTracker';
import { ProfileEditor } from './ProfileEditor';
import { RemoveModelDialog } from './RemoveModelDialog';
import { connectionIdentity, formatGiB, isFinalOperation, isUsable, operationLabel, panelContext, type ConnectionDraft } from './rules';
import { ServerSettingsDialog } from './ServerSettingsDialog';
import { foundNoGpu, type Hardware } from '../../../../ai-server/web-console/src/screens/resources';

type PanelDialog =
  | { type: 'login' } | { type: 'settings' } | { type: 'catalog' } | { type: 'link' }
  | { type: 'profile'; model: InstalledEntry } | { type: 'probe'; model: string }
  | { type: 'remove'; model: InstalledEntry } | { type: 'track'; record: OperationRecord } | { type: 'plan'; offer: string };

interface Props {
  draft: ConnectionDraft | null;
  t: Translate;
  preferredModel: string;
  onPreferredModel: (model: string) => void;
  onOpenConnection: () => void;
  trackingInterval: number;
  // Why the saved connection has no key, when it needs one it has not: a keyring locked, for one.
  keyNeed?: KeyNeed | null;
  askingKeyring?: boolean;
  // Asks the keyring again; true once the key is there.
  onAskKeyring?: () => Promise<boolean>;
}

export function LocalAiPanel(props: Props) {
  const { draft, t, preferredModel, onPreferredModel, onOpenConnection, trackingInterval, keyNeed = null } = props;
  const [discovery, setDiscovery] = useState<Discovery | null>(draft?.discovery ?? null);
  const [health, setHealth] = useState<{ version?: string } | null>(null);
  const [installed, setInstalled] = useState<InstalledEntry[] | null>(null);
  // The models whose engine's last start failed, while none has succeeded since.
  const [startFailures, setStartFailures] = useState<Record<string, unknown>>({});
  const [hardware, setHardware] = useState<Hardware | null>(null);
  // The folder the server runs on, for the first run: where the script lays a model out.
  const [dataRoot, setDataRoot] = useState<string | null>(null);
  const [status, setStatus] = useState<{
    engine_busy?: boolean; resident?: { model?: string } | null; catalog_service?: boolean; admin_password_enabled?: boolean;
  } | null>(null);
  const [journal, setJournal] = useState<OperationRecord[]>([]);
  const [discoveryError, setDiscoveryError] = useState<unknown>(null);
  const [installedError, setInstalledError] = useState<unknown>(null);
  const [otherError, setOtherError] = useState<unknown>(null);
  const [refresh, setRefresh] = useState(0);
  const [admin, setAdmin] = useState(false);
  const [dialog, setDialog] = useState<PanelDialog | null>(null);

  const identity = connectionIdentity(draft);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const loadRound = useRef(0);
  const manage = useMemo(() => (draft ? manageWith(panelContext(draft, admin)) : null), [identity, admin]); // eslint-disable-line react-hooks/exhaustive-deps
  const reload = () => setRefresh((count) => count + 1);

  // A new connection: nothing of the previous server stays on screen.
  useEffect(() => {
    setAdmin(false);
    setInstalled(null);
    setStartFailures({});
    setHardware(null);
    setStatus(null);
    setInstalledError(null);
    setDiscoveryError(null);
    const current = draftRef.current;
    setDiscovery(current?.discovery ?? null);
    if (!current) return;
    let live = true;
    manageWith(panelContext(current, undefined))<{ active?: boolean }>('admin_state').then(
      (reply) => live && setAdmin(reply?.active === true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [identity]);

  useEffect(() => {
    if (!manage) return;
    const round = ++loadRound.current;
    const fresh = () => round === loadRound.current;
    manage<{ version?: string }>('health').then((reply) => fresh() && setHealth(reply), () => fresh() && setHealth(null));
    manage<Discovery>('discovery').then(
      (reply) => {
        if (!fresh()) return;
        setDiscovery(reply);
        setDiscoveryError(null);
      },
      (failure) => fresh() && setDiscoveryError(failure),
    );
    manage<{ data?: InstalledEntry[]; start_failures?: unknown }>('installed').then(
      (reply) => {
        if (!fresh()) return;
        setInstalled(Array.isArray(reply?.data) ? reply.data : []);
        const failures = reply?.start_failures;
        setStartFailures(failures && typeof failures === 'object' && !Array.isArray(failures) ? (failures as Record<string, unknown>) : {});
        setInstalledError(null);
      },
      (failure) => {
        if (!fresh()) return;
        setInstalled(null);
        setInstalledError(failure);
      },
    );
    manage<typeof status>('status').then((reply) => fresh() && setStatus(reply), () => fresh() && setStatus(null));
    manage<{ data_root?: unknown }>('component_storage').then(
      (reply) => fresh() && setDataRoot(typeof reply?.data_root === 'string' ? reply.data_root : null),
      () => fresh() && setDataRoot(null),
    );
    manage<typeof hardware>('hardware').then((reply) => fresh() && setHardware(reply), () => fresh() && setHardware(null));
    // The journal holds the operations of every server this program started one on: only this
    // server's are its progress.
    const origin = draft?.connection.url;
    manage<OperationRecord[]>('journal').then(
      (reply) => fresh() && setJournal(Array.isArray(reply) ? reply.filter((record) => record.origin === origin) : []),
      (failure) => fresh() && setOtherError(failure),
    );
    return () => {
      loadRound.current += 1;
    };
  }, [manage, refresh]);

  const connection = draft?.connection ?? null;
  // An installation of this server's that the journal has not seen end.
  const downloading = journal.some((record) => record.kind === 'install' && !isFinalOperation(record.status));
  const models = discovery?.models ?? [];
  const usable = models.filter(isUsable);
  const preferredKnown = models.some((model) => model.id === preferredModel);
  const engines = (installed ?? []).filter((entry) => entry.kind === 'engine');
  const installedModels = (installed ?? []).filter((entry) => entry.kind === 'model');
  // Only a server that states that its build has no catalog service loses the way to the catalog: an older
  // one does not say, and its catalog itself says what it can do.
  const noCatalogService = status?.catalog_service === false;
  // A server that says it has no administrator password has no account to sign in to.
  const noPassword = status?.admin_password_enabled === false && !admin;
  const closeAndReload = () => {
    setDialog(null);
    reload();
  };

  const signOut = async () => {
    try {
      await manage?.('logout');
    } catch (failure) {
      setOtherError(failure);
    }
    setAdmin(false);
    reload();
  };

  // "Learn more" is about the administrator's password: the console's security settings set it.
  const securityPage = connection ? `${connection.url}/settings/security` : '';
  const openLink = async () => {
    if (!connection) return;
    try {
      await invokeChat({ op: 'open_link', url: securityPage });
    } catch (failure) {
      setOtherError(failure);
    }
    setDialog(null);
  };

  // A key the connection lacks shows once, with the keyring's own words where it kept the key.
  const refusedForKey = (failure: unknown) => !!keyNeed && failureStatus(failure) === 401;
  const keyNotice = refusedForKey(discoveryError) || refusedForKey(installedError);
  // A management route refused while inference answers: the administrator's sign-in is wanted, not a key.
  const signInWanted = !keyNotice && !admin && !discoveryError && !!discovery?.capabilities && failureStatus(installedError) === 401;
  const askKeyring = async () => {
    try {
      if (await props.onAskKeyring?.()) reload();
    } catch (failure) {
      setOtherError(failure);
    }
  };

  const inference = discoveryError
    ? `${t('inferenceAccess')} · ${t('ui.disabled')}`
    : `${t('inferenceAccess')} · ${discovery?.capabilities ? (usable.length ? t('ui.ready') : t('noModel')) : t('unknown')}`;

  return (
    <div className="settings-stack local-ai">
      <section className="server-card">
        <img src="/server-icon.png" alt="" width={44} height={44} />
        <div className="server-card-text">
          <h3>Tavrin AI Server <small className="muted">{health?.version ?? '—'}</small></h3>
          <p className="muted">{connection?.url ?? t('connectionRequired')}</p>
          <div className="chips">
            <span className="badge">API · {health ? t('ui.connected') : t('ui.disconnected')}</span>
            <span className="badge">{inference}</span>
            {status?.engine_busy ? <span className="badge">{t('ui.inferenceBusy')}</span> : null}
          </div>
        </div>
        <button type="button" onClick={onOpenConnection}>{connection ? t('connectionChange') : t('newConnection')}</button>
      </section>
      {draft?.ticket ? <p className="notice">{t('connectionAdopted')}</p> : null}
      {connection && manage ? (
        <>
          <label className="field">
            <span>{t('preferredModel')}</span>
            <select value={preferredModel} onChange={(event) => onPreferredModel(event.target.value)}>
              <option value="">{t('chooseModel')}</option>
              {preferredModel && !preferredKnown ? <option value={preferredModel}>{`${preferredModel} · ${t('ui.hw.absent')}`}</option> : null}
              {models.map((model) => (
                <option key={model.id} value={model.id} disabled={model.can_submit === false}>
                  {model.identity?.quantization ? `${model.id} · ${model.identity.quantization}` : model.id}
                </option>
              ))}
            </select>
            <small className="muted">{t('preferredModelHelp')}</small>
          </label>
          {preferredModel && !preferredKnown ? <p className="notice">{t('modelUnavailable')}</p> : null}
          {keyNotice && keyNeed ? (
            <div className="notice">
              <span>{t(keyNeed.notice)}</span>
              <button type="button" disabled={props.askingKeyring} onClick={keyNeed.askKeyring ? () => void askKeyring() : onOpenConnection}>
                {t(keyNeed.action)}
              </button>
            </div>
          ) : null}
          {discoveryError && !refusedForKey(discoveryError) ? <ErrorNote failure={discoveryError} t={t} /> : null}

          <div className="section-head">
            <h3>{t('ui.mc.myModels')}</h3>
            <button type="button" className="icon-button" aria-label={t('ui.refresh')} data-tip={t('ui.refresh')} onClick={reload}>
              <RefreshCw size={15} aria-hidden />
            </button>
            <span className="spacer" />
            {noCatalogService ? null : (
              <button type="button" disabled={!installed} title={installedError ? t('permissionDenied') : undefined} onClick={() => setDialog({ type: 'catalog' })}>
                {t('ui.mc.addModel')}
              </button>
            )}
          </div>
          {/* A chat key without management rights is a normal key: the panel says what it allows. */}
          {installedError && lacksPermission(installedError) ? <p className="notice">{t('inferenceOnly')}</p> : null}
          {signInWanted ? (
            <div className="notice">
              <span>{t('adminSignInNeeded')}</span>
              <button type="button" onClick={() => setDialog({ type: 'login' })}>{t('ui.login')}</button>
            </div>
          ) : null}
          {installedError && !lacksPermission(installedError) && !signInWanted && !refusedForKey(installedError) ? (
            <ErrorNote failure={installedError} t={t} />
          ) : null}
          {!installed && !installedError ? <p className="muted">{t('ui.loading')}</p> : null}
          {/* A first run: the catalog is the way to a model, unless one is already on its way. */}
          {installed && installedModels.length === 0 && !noCatalogService && downloading ? (
            <p className="notice">{t('ui.mc.firstModelComing')}</p>
          ) : null}
          {installed && installedModels.length === 0 && !noCatalogService && !downloading ? (
            <div className="notice">
              <span>{t('ui.mc.noInstalled')}</span>
              <button type="button" className="primary" onClick={() => setDialog({ type: 'catalog' })}>{t('ui.mc.browse')}</button>
            </div>
          ) : null}
          {installed && noCatalogService && installedModels.length ? <p className="notice">{t('catalogNotSetUp')}</p> : null}
          {installed && noCatalogService && !installedModels.length ? (
            <div className="notice own-model">
              <p>{t('noInstalledNoCatalog')}</p>
              <ul>
                <li>{t('ownModelCheckout')} <code>scripts/add-model.sh</code></li>
                <li>{t('ownModelPackage')} <code>runuser -u tavrin-ai-server -- /opt/tavrin-ai-server/add-model.sh</code></li>
                {dataRoot ? <li>{t('ownModelDataDir')} <code>--data-dir {dataRoot}</code></li> : null}
              </ul>
              <p>{t('ownModelRestart')}</p>
              <p>{t('ownModelReadme')}</p>
            </div>
          ) : null}
          {installedModels.map((entry) => {
            const name = entry.name ?? entry.id;
            const found = models.find((model) => model.id === entry.id);
            const identityText = entry.model_info?.llm_id ?? entry.model_info?.model_id ?? entry.id;
            const quantization = entry.model_info?.quantization;
            return (
              <div className="model-row" key={entry.id}>
                <div className="model-row-text">
                  <strong>{name}</strong>
                  {/* The id requests name the model by, as the model menu shows it. */}
                  <code className="model-id">{entry.id}</code>
                  <small className="muted">{[entry.version ?? '', identityText, ...(quantization ? [quantization] : [])].join(' · ')}</small>
                  <div className="chips">
                    {status?.resident?.model === entry.id ? <span className="badge">{t('ui.resident')}</span> : null}
                    {preferredModel === entry.id ? <span className="badge">{t('preferredModel')}</span> : null}
                    {found?.can_submit !== true ? <span className="badge">{t(keyNeed?.badge ?? 'ui.configurationRequired')}</span> : null}
                    {Object.hasOwn(startFailures, entry.id) ? <span className="badge danger">{t('engineNotStarting')}</span> : null}
                  </div>
                  {Object.hasOwn(startFailures, entry.id) ? <small className="muted">{t('engineStartFailedTest')}</small> : null}
                </div>
                {/* Each action in words; its name adds the model's, after the words it shows. */}
                <div className="model-actions">
                  <button type="button" aria-label={`${t('preferModel')} · ${name}`} disabled={preferredModel === entry.id} onClick={() => onPreferredModel(entry.id)}>
                    <Check size={14} aria-hidden /> {t('preferModel')}
                  </button>
                  <button type="button" aria-label={`${t('ui.test')} · ${name}`} onClick={() => setDialog({ type: 'probe', model: entry.id })}>
                    <Play size={14} aria-hidden /> {t('ui.test')}
                  </button>
                  <button type="button" aria-label={`${t('ui.configure')} · ${name}`} onClick={() => setDialog({ type: 'profile', model: entry })}>
                    <SlidersHorizontal size={14} aria-hidden /> {t('ui.configure')}
                  </button>
                  <button type="button" className="danger" aria-label={`${t('ui.remove')} · ${name}`} onClick={() => setDialog({ type: 'remove', model: entry })}>
                    <Trash2 size={14} aria-hidden /> {t('ui.remove')}
                  </button>
                </div>
              </div>
            );
          })}
          {!installed && models.length ? (
            <div className="chips">
              {usable.map((model) => (
                <button type="button" key={model.id} onClick={() => setDialog({ type: 'probe', model: model.id })}>
                  <Play size={14} aria-hidden /> {`${t('ui.test')} · ${model.id}`}
                </button>
              ))}
            </div>
          ) : null}

          {hardware ? (
            <details className="hardware">
              <summary>{t('ui.hw.title')}</summary>
              <p className="muted">{t('ui.hw.description')}</p>
              <p>{hardware.cpu ?? t('unknown')}</p>
              <p>{`${t('ui.hw.memory')}: ${formatGiB(hardware.memory_bytes, 1)}`}</p>
              <p className="muted">{t('ui.hw.explanation')}</p>
            </details>
          ) : null}

          <div className="chips">
            <button type="button" disabled={!installed} onClick={() => setDialog({ type: 'settings' })}>{t('ui.cfg.advanced')}</button>
            {/* The refusal's notice above holds the sign-in when it shows: one button, not two. */}
            {noPassword || signInWanted ? null : (
              <button type="button" onClick={() => (admin ? void signOut() : setDialog({ type: 'login' }))}>
                <Lock size={14} aria-hidden /> {admin ? t('ui.logout') : t('ui.login')}
              </button>
            )}
          </div>
          <p className="muted">
            {t(noPassword ? 'noAdminPassword' : adminNote(connection))}{' '}
            <button type="button" className="link-button" onClick={() => setDialog({ type: 'link' })}>{t('learnMore')}</button>
          </p>

          {journal.length ? (
            <section>
              <h3>{t('ui.progress')}</h3>
              <div className="settings-stack">
                {[...journal].reverse().map((record) => (
                  <button type="button" className="journal-entry" key={record.reference} onClick={() => setDialog({ type: 'track', record })}>
                    <span>{record.target}</span>
                    <small className="muted">
                      {isFinalOperation(record.status) ? t(operationLabel(record.status)) : `${t(operationLabel(record.status))} · ${t('ui.mc.follow')}`}
                    </small>
                  </button>
                ))}
              </div>
            </section>
          ) : null}
          {otherError ? <ErrorNote failure={otherError} t={t} /> : null}

          {dialog?.type === 'login' ? (
            <AdminLoginDialog t={t} manage={manage} note={adminNote(connection)} onClose={() => setDialog(null)} onSignedIn={() => { setAdmin(true); setOtherError(null); reload(); }} />
          ) : null}
          {dialog?.type === 'settings' ? <ServerSettingsDialog t={t} manage={manage} onClose={() => setDialog(null)} /> : null}
          {dialog?.type === 'probe' ? <ModelProbeDialog t={t} manage={manage} model={dialog.model} onClose={() => setDialog(null)} /> : null}
          {dialog?.type === 'remove' ? <RemoveModelDialog t={t} manage={manage} model={dialog.model} onClose={() => setDialog(null)} onRemoved={closeAndReload} /> : null}
          {dialog?.type === 'catalog' ? (
            <CatalogDialog
              serverMemory={hardware?.memory_bytes}
              t={t}
              manage={manage}
              installed={(installed ?? []).map((entry) => entry.id)}
              context={draft ? panelContext(draft, admin) : {}}
              trackingInterval={trackingInterval}
              onChanged={reload}
              onClose={closeAndReload}
            />
          ) : null}
          {dialog?.type === 'profile' ? (
            <ProfileEditor
              t={t}
              manage={manage}
              model={dialog.model}
              engines={engines}
              noGpu={foundNoGpu(hardware ?? undefined)}
              context={draft ? panelContext(draft, admin) : {}}
              trackingInterval={trackingInterval}
              onChanged={reload}
              onClose={closeAndReload}
            />
          ) : null}
          {dialog?.type === 'track' ? (
            <OperationTracker
              t={t}
              record={dialog.record}
              context={draft ? panelContext(draft, admin) : {}}
              interval={trackingInterval}
              onRetry={(offer) => setDialog({ type: 'plan', offer })}
              onClose={closeAndReload}
            />
          ) : null}
          {dialog?.type === 'plan' && manage ? (
            <InstallPlanDialog
              t={t}
              manage={manage}
              offer={{ id: dialog.offer }}
              context={draft ? panelContext(draft, admin) : {}}
              trackingInterval={trackingInterval}
              onClose={closeAndReload}
            />
          ) : null}
          {dialog?.type === 'link' ? (
            <Modal
              title={t('confirmExternal')}
              closeLabel={t('close')}
              onClose={() => setDialog(null)}
              footer={
                <>
                  <button type="button" onClick={() => setDialog(null)}>{t('cancel')}</button>
                  <button type="button" className="primary" onClick={() => void openLink()}>{t('openLink')}</button>
                </>
              }
            >
              <code>{securityPage}</code>
            </Modal>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

// Administrator access is told apart from the chat's key only where the connection has one.
function adminNote(connection: { has_key: boolean } | null): string {
  return connection?.has_key ? 'temporaryAdmin' : 'temporaryAdminNoKey';
}
