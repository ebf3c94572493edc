import { useCallback, useEffect, useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import type { Manage, OperationRecord } from './management';
import { OperationTracker } from './OperationTracker';
import { capacityKey, pageLanguage, planNoticeKey, type ManagementContext, type Offer } from './rules';
import { sizeText } from '../../../../ai-server/web-console/src/screens/models';
import { capacityBasisKey, componentLabel } from '../../../../ai-server/web-console/src/screens/catalog';

interface Volume {
  id?: string; display_name?: string; label?: string; mount_path?: string; available_bytes?: number;
  required_peak_additional_bytes?: number; locations?: { exists?: boolean; path?: string }[];
}
export interface Plan {
  can_install?: unknown; reason?: string | null; offer?: { id?: string }; engine?: { id?: string } | null;
  engines?: { id: string; name?: string; version?: string }[]; engine_reused?: boolean;
  model_download_bytes?: number; engine_download_bytes?: number; total_download_bytes?: number; plan_token?: string;
  capacity?: { status?: string; assessment_basis?: string; volumes?: Volume[] } | null;
}

interface Props {
  t: Translate;
  manage: Manage;
  offer: Offer;
  context: ManagementContext;
  trackingInterval: number;
  onClose: () => void;
}

export function InstallPlanDialog({ t, manage, offer, context, trackingInterval, onClose }: Props) {
  const [plan, setPlan] = useState<Plan | null>(null);
  const [engine, setEngine] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [record, setRecord] = useState<OperationRecord | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setFailure(null);
    try {
      setPlan(await manage<Plan>('preview', engine ? { offer: offer.id, engine } : { offer: offer.id }));
    } catch (error) {
      setFailure(error);
    } finally {
      setLoading(false);
    }
  }, [manage, offer.id, engine]);
  useEffect(() => {
    void load();
  }, [load]);

  const install = async () => {
    if (!plan) return;
    setInstalling(true);
    setFailure(null);
    try {
      const args: Record<string, unknown> = { offer: plan.offer?.id ?? offer.id, plan_token: plan.plan_token };
      if (plan.engine?.id) args.engine = plan.engine.id;
      setRecord(await manage<OperationRecord>('install', args));
    } catch (error) {
      setFailure(error);
    } finally {
      setInstalling(false);
    }
  };

  const close = () => {
    if (!installing) onClose();
  };
  const notice = planNoticeKey(plan);
  const engines = plan?.engines ?? [];
  return (
    <Modal
      title={t('ui.mc.downloadTitle')}
      closeLabel={t('close')}
      onClose={close}
      wide
      footer={
        <>
          <button type="button" disabled={installing} onClick={close}>{t('cancel')}</button>
          <button type="button" className="primary" disabled={plan?.can_install !== true || installing || loading} onClick={() => void install()}>
            {installing ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
            {t('ui.download')}
          </button>
        </>
      }
    >
      <div className="settings-stack">
        <p className="notice">{t('serverShared')}</p>
        <section className="settings-stack">
          <strong>{offer.model_info?.model_id || offer.name || offer.id}</strong>
          <code className="model-id">{offer.id}</code>
          {!plan ? <p className="muted">{t('ui.loading')}</p> : null}
          {plan ? (
            <>
              {engines.length > 1 ? (
                <label className="field">
                  <span>{t('ui.engine')}</span>
                  <select value={engine ?? plan.engine?.id ?? ''} onChange={(event) => setEngine(event.target.value)}>
                    {engines.map((choice) => <option key={choice.id} value={choice.id}>{componentLabel(choice)}</option>)}
                  </select>
                </label>
              ) : null}
              <dl>
                <dt>{t('ui.model')}</dt>
                <dd>{sizeText(plan.model_download_bytes, pageLanguage() ?? 'en')}</dd>
                <dt>{t('ui.engine')}</dt>
                <dd>{plan.engine_reused ? t('ui.mc.reusedEngine') : sizeText(plan.engine_download_bytes, pageLanguage() ?? 'en')}</dd>
                <dt>{t('ui.mc.total')}</dt>
                <dd>{sizeText(plan.total_download_bytes, pageLanguage() ?? 'en')}</dd>
              </dl>
              {notice ? (
                <p className="notice">
                  {t(notice)} {plan.reason ? <code>{plan.reason}</code> : null}
                </p>
              ) : null}
            </>
          ) : null}
        </section>
        {plan ? (
          <section className="settings-stack">
            <h3>{t('ui.mc.capacityTitle')}</h3>
            <p>{t(capacityKey(plan.capacity?.status))}</p>
            {(plan.capacity?.volumes ?? []).map((volume, index) => (
              <article className="offer-card" key={volume.id ?? index}>
                <strong>{volume.display_name || volume.label || volume.mount_path || t('ui.mc.volume')}</strong>
                <dl>
                  <dt>{t('ui.mc.capacityAvailable')}</dt>
                  <dd>{sizeText(volume.available_bytes, pageLanguage() ?? 'en')}</dd>
                  <dt>{t('ui.mc.capacityBudget')}</dt>
                  <dd>{sizeText(volume.required_peak_additional_bytes, pageLanguage() ?? 'en')}</dd>
                  {(volume.locations ?? []).map((location, at) => (
                    <div key={at} className="location">
                      <dt>{location.exists === false ? t('plannedPath') : t('serverPath')}</dt>
                      <dd><code>{location.path || '—'}</code></dd>
                    </div>
                  ))}
                </dl>
              </article>
            ))}
          </section>
        ) : null}
        <p className="muted capacity-basis">{t(`ui.${capacityBasisKey(plan?.capacity?.assessment_basis)}`)}</p>
        {failure ? (
          <>
            <ErrorNote failure={failure} t={t} />
            <div>
              <button type="button" onClick={() => void load()}>{t('ui.refresh')}</button>
            </div>
          </>
        ) : null}
      </div>
      {record ? (
        <OperationTracker t={t} record={record} context={context} interval={trackingInterval}
          onRetry={() => { setRecord(null); void load(); }} onClose={() => { setRecord(null); onClose(); }} />
      ) : null}
    </Modal>
  );
}
