import { useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import type { Manage } from './management';
import { pageLanguage, randomUuid } from './rules';

const STATUS_TEXTS = new Set(['running', 'completed', 'failed', 'cancelled']);

// A status the server names, in the page's language; one without a text stays as sent.
export function probeStatus(t: Translate, status: string | undefined): string {
  if (!status) return '—';
  return STATUS_TEXTS.has(status) ? t(`ui.queue.status.${status}`) : status;
}

interface ProbeReply { text?: string; status?: string; input_tokens?: number | null }

export function ModelProbeDialog({ t, manage, model, onClose }: { t: Translate; manage: Manage; model: string; onClose: () => void }) {
  const [text, setText] = useState('OK');
  const [running, setRunning] = useState(false);
  const [reply, setReply] = useState<ProbeReply | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const requestId = useRef(randomUuid());
  const open = useRef(true);

  // Leaving always stops the probe, so its place among the running ones is freed.
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      void manage('stop_probe', { request_id: requestId.current }).catch(() => undefined);
    };
  }, [manage]);

  const run = async () => {
    setRunning(true);
    setReply(null);
    setFailure(null);
    try {
      const answer = await manage<ProbeReply>('probe', { model, text, request_id: requestId.current });
      if (open.current) setReply(answer);
    } catch (error) {
      if (open.current) setFailure(error);
    } finally {
      if (open.current) setRunning(false);
    }
  };
  const stop = () => void manage('stop_probe', { request_id: requestId.current }).catch(() => undefined);

  return (
    <Modal
      title={`${t('ui.test')} · ${model}`}
      closeLabel={t('close')}
      onClose={onClose}
      footer={
        <>
          <button type="button" onClick={onClose}>{t('close')}</button>
          {running ? (
            <button type="button" onClick={stop}>{t('stop')}</button>
          ) : (
            <button type="button" className="primary" disabled={text.trim() === ''} onClick={() => void run()}>{t('ui.test')}</button>
          )}
        </>
      }
    >
      <div className="settings-stack">
        <label className="field">
          <span>{t('ui.prompt')}</span>
          <textarea rows={4} value={text} disabled={running} onChange={(event) => setText(event.target.value)} />
        </label>
        {running ? <p className="muted" role="status"><Loader2 size={14} className="spinner" aria-hidden /> {t('waiting')}</p> : null}
        {reply ? (
          <div className="probe-result">
            <pre>{reply.text ? reply.text : t('responseEmpty')}</pre>
            <small className="muted">
              {`${t('ui.status')}: ${probeStatus(t, reply.status)} · ${t('inputTokens')}: ${typeof reply.input_tokens === 'number' ? reply.input_tokens.toLocaleString(pageLanguage()) : '—'}`}
            </small>
          </div>
        ) : null}
        {failure ? <ErrorNote failure={failure} t={t} /> : null}
      </div>
    </Modal>
  );
}
