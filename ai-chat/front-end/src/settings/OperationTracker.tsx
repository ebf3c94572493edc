import { useCallback, useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import { manageWith, type OperationRecord } from './management';
import { isFinalOperation, operationLabel, pageLanguage, phaseKey, progressOf, type ManagementContext } from './rules';
import { durationText, installEnd, retryNote, stoppedCodes, transferPace, withSample } from '../../../../ai-server/web-console/src/screens/catalog';
import { sizeText, type Operation } from '../../../../ai-server/web-console/src/screens/models';

export interface TrackedOperation {
  status?: string; phase?: string; bytes?: number; total?: number;
  result?: { candidate?: unknown; gpu_layers?: unknown; context?: unknown; backend?: unknown; engine?: unknown } | null;
  error?: string | null;
  retry?: Operation['retry'];
  resumed_at?: number | null;
}

interface Props {
  t: Translate;
  record: OperationRecord;
  context: ManagementContext;
  interval: number;
  onResult?: (result: Record<string, unknown>) => void;
  // An installation that ended without its model, tried again: a new plan for its offer.
  onRetry?: (offer: string) => void;
  onClose: () => void;
}

export function OperationTracker({ t, record, context, interval, onResult, onRetry, onClose }: Props) {
  const [operation, setOperation] = useState<TrackedOperation | null>(null);
  const [trackError, setTrackError] = useState<unknown>(null);
  const [cancelFailure, setCancelFailure] = useState<unknown>(null);
  const [cancelling, setCancelling] = useState(false);
  const [accepted, setAccepted] = useState(false);
  const [dismissPrompt, setDismissPrompt] = useState(false);
  const [round, setRound] = useState(0);
  const manage = useRef(manageWith({ ...context, reference: record.reference })).current;
  // What a download had at each answer of the last ten seconds: its pace.
  const samples = useRef<{ at: number; bytes: number }[]>([]);

  const status = operation?.status ?? record.status;
  const final = isFinalOperation(status);
  const restart = useCallback(() => setRound((count) => count + 1), []);

  // One request at a time; the next one 1.2 s after each answer, until a final state.
  useEffect(() => {
    if (!record.operation_id) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let done = false;
      try {
        const reply = await manage<{ operation?: TrackedOperation }>('track');
        if (!live) return;
        const tracked = reply?.operation ?? null;
        const downloading = tracked?.status === 'running' && tracked.phase === 'downloading' && typeof tracked.bytes === 'number';
        samples.current = downloading ? withSample(samples.current, Date.now(), tracked.bytes as number) : [];
        setOperation(tracked);
        setTrackError(null);
        done = isFinalOperation(reply?.operation?.status);
      } catch (failure) {
        if (!live) return;
        setTrackError(failure);
      }
      if (live && !done) timer = setTimeout(() => void poll(), interval);
    };
    void poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [manage, record.operation_id, interval, round]);

  const cancel = async () => {
    setCancelling(true);
    setCancelFailure(null);
    try {
      const reply = await manage<{ accepted?: unknown }>('cancel_operation');
      if (reply?.accepted !== true) throw { code: 'CANCELLATION_NOT_CONFIRMED' };
      setAccepted(true);
      restart();
    } catch (failure) {
      setCancelFailure(failure);
    } finally {
      setCancelling(false);
    }
  };

  const resume = async () => {
    try {
      await manage('resume_operation');
      setTrackError(null);
    } catch (failure) {
      setTrackError(failure);
    }
    restart();
  };

  const forget = async () => {
    try {
      await manage('forget_operation');
      setDismissPrompt(false);
      onClose();
    } catch (failure) {
      setDismissPrompt(false);
      setTrackError(failure);
    }
  };

  const trackCode = (trackError as { code?: unknown } | null)?.code;
  // An installation that ended without its model is told as the console tells it, cancelled as cancelled.
  const ended =
    record.kind === 'install' && (status === 'failed' || status === 'cancelled' || status === 'rejected')
      ? installEnd({ status, error: operation?.error ?? record.error, bytes: operation?.bytes })
      : null;
  const stateText = ended && stoppedCodes.has(ended.code ?? '') ? t('ui.mc.interrupted') : t(operationLabel(status));
  const shownError = trackError ?? cancelFailure ?? (ended ? null : operation?.error ? { code: operation.error } : record.error ? { code: record.error } : null);
  const fraction = progressOf(operation?.bytes, operation?.total);
  const pace = !final && typeof operation?.total === 'number' ? transferPace(samples.current, operation.total) : null;
  const number = (value: number, digits = 0) => value.toLocaleString(pageLanguage(), { maximumFractionDigits: digits });
  const result = operation?.result ?? null;
  const calibration = record.kind === 'calibration';
  // Which attempt comes after a failure, when and why; that a restart of the server resumed it.
  const retry = operation ? retryNote({ status, retry: operation.retry }, Date.now() / 1000) : null;
  const resumed = !final && typeof operation?.resumed_at === 'number';

  return (
    <>
      <Modal
        title={calibration ? t('ui.cfg.calibrating') : t('ui.mc.downloadProgress')}
        closeLabel={t('close')}
        onClose={onClose}
        footer={
          <>
            {!final && record.operation_id ? (
              <button type="button" className="danger" disabled={cancelling || accepted} onClick={() => void cancel()}>{t('cancel')}</button>
            ) : null}
            {ended && onRetry ? (
              <button type="button" className="primary" onClick={() => onRetry(record.target)}>{t('retry')}</button>
            ) : null}
            {onResult && status === 'completed' ? (
              <button type="button" className="primary" onClick={() => { onResult((result as Record<string, unknown>) ?? {}); onClose(); }}>{t('useResult')}</button>
            ) : null}
            {final || status === 'admission_unknown' ? (
              <button type="button" onClick={() => setDismissPrompt(true)}>{t('dismissTracking')}</button>
            ) : null}
            <button type="button" data-autofocus onClick={onClose}>{t('close')}</button>
          </>
        }
      >
        <div className="settings-stack">
          <div>
            <strong>{record.target}</strong> <code>{record.origin}</code>
          </div>
          <p className={status === 'completed' ? 'success-line' : ''} role="status">
            {!final ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
            {accepted && !final ? t('ui.mc.cancelling') : stateText}
          </p>
          {!final && record.operation_id ? (
            <div className="progress-block">
              <span>{t(phaseKey(operation?.phase))}</span>
              <progress aria-label={t('ui.progress')} max={1} value={fraction ?? undefined} />
              {fraction !== null ? <span>{`${Math.round(fraction * 100)} %`}</span> : null}
              {fraction === 1 ? <span>{t('ui.mc.verifying')}</span> : null}
            </div>
          ) : null}
          {!final && fraction !== null ? (
            <p className="transfer">
              {`${sizeText(operation?.bytes, pageLanguage() ?? 'en')} / ${sizeText(operation?.total, pageLanguage() ?? 'en')}`}
              {pace ? <span className="pace">{` · ${t('ui.mc.rateLeft', { rate: `${number(pace.rate / 1048576, 1)} MiB`, time: durationText(pace.left, number) })}`}</span> : null}
            </p>
          ) : null}
          {typeof result?.candidate === 'number' ? <p>{t('ui.cfg.candidate', { layers: result.candidate })}</p> : null}
          {calibration && status === 'completed' ? (
            <p>
              {`${t('ui.cfg.result', { layers: typeof result?.gpu_layers === 'number' ? result.gpu_layers : '—' })} · ${t('ui.context')}: ${typeof result?.context === 'number' ? result.context : '—'}`}
            </p>
          ) : null}
          {ended && typeof operation?.bytes === 'number' && operation.bytes > 0 ? (
            <p className="transfer">{`${sizeText(operation.bytes, pageLanguage() ?? 'en')} / ${sizeText(operation.total, pageLanguage() ?? 'en')}`}</p>
          ) : null}
          {resumed ? <p className="muted">{t('ui.mc.resumedAfterRestart')}</p> : null}
          {retry ? (
            <p className="retry-note">
              {`${t(`ui.${retry.key}`, { attempt: number(retry.attempt), attempts: number(retry.attempts), time: durationText(retry.seconds, number) })} `}
              {`${t(`ui.${retry.reasonKey}`, { status: retry.status })} `}
              <code>{retry.code}</code>
            </p>
          ) : null}
          {!final ? <p className="muted">{t('operationContinues')}</p> : null}
          {shownError ? <ErrorNote failure={shownError} t={t} /> : null}
          {ended?.key && ended.code ? <ErrorNote failure={{ code: ended.code }} t={t} text={t(`ui.${ended.key}`)} /> : null}
          {ended?.retry ? <p className="muted">{t(ended.retry === 'resumes' ? 'ui.mc.resumes' : 'ui.mc.startsAnew')}</p> : null}
          {trackError ? (
            <div className="chips">
              {trackCode === 'OPERATION_CONNECTION_REQUIRED' ? <button type="button" onClick={() => void resume()}>{t('resumeTracking')}</button> : null}
              <button type="button" onClick={restart}>{t('retry')}</button>
            </div>
          ) : null}
          {(accepted || cancelFailure) && !final ? <p className="notice">{t('cancelUnconfirmed')}</p> : null}
        </div>
      </Modal>
      {dismissPrompt ? (
        <Modal
          title={t('dismissTracking')}
          closeLabel={t('close')}
          onClose={() => setDismissPrompt(false)}
          footer={
            <>
              <button type="button" onClick={() => setDismissPrompt(false)}>{t('cancel')}</button>
              <button type="button" className="primary" onClick={() => void forget()}>{t('dismissTracking')}</button>
            </>
          }
        >
          <p>{status === 'admission_unknown' ? t('operationUncertain') : t('localOnly')}</p>
          <p>{t('operationContinues')}</p>
        </Modal>
      ) : null}
    </>
  );
}
