import { useEffect, useRef, useState } from 'react';
import { CheckCircle2, Loader2 } from 'lucide-react';
import { invokeChat } from '../bridge';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { DiscardPrompt, UnsavedList } from './DiscardPrompt';
import { ErrorNote } from './ErrorNote';
import {
  changeAddress, changeKey, connectionEdits, initialFields, keyKeepable, switchMode, testConnectionRequest,
  type ConnectionDraft, type ConnectionFields, type Mode, type TestReply,
} from './rules';

export function dropTicket(ticket: string | undefined | null): Promise<void> {
  if (!ticket) return Promise.resolve();
  return invokeChat({ op: 'drop_test', ticket }).then(() => undefined, () => undefined);
}

interface Props {
  initial: ConnectionDraft | null;
  t: Translate;
  onUse: (draft: ConnectionDraft) => void;
  onClose: () => void;
}

export function ConnectionDialog({ initial, t, onUse, onClose }: Props) {
  const [fields, setFields] = useState<ConnectionFields>(() => initialFields(initial));
  const [discardPrompt, setDiscardPrompt] = useState(false);
  const [remember, setRemember] = useState(initial?.remember ?? true);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<TestReply | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const ticket = useRef<string | null>(null);
  const counter = useRef(0);
  const open = useRef(true);

  // Whatever ends the dialog, a ticket it still owns goes back.
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      void dropTicket(ticket.current);
      ticket.current = null;
    };
  }, []);

  const invalidate = () => {
    counter.current += 1;
    void dropTicket(ticket.current);
    ticket.current = null;
    setResult(null);
    setFailure(null);
  };
  const update = (next: ConnectionFields) => {
    setFields(next);
    invalidate();
  };

  const test = async () => {
    setTesting(true);
    setFailure(null);
    setResult(null);
    const old = ticket.current;
    ticket.current = null;
    const mine = ++counter.current;
    await dropTicket(old);
    try {
      const reply = await invokeChat<TestReply>(testConnectionRequest(fields, initial));
      if (!open.current || mine !== counter.current) {
        void dropTicket(reply.ticket);
      } else {
        ticket.current = reply.ticket;
        setResult(reply);
      }
    } catch (error) {
      if (open.current && mine === counter.current) setFailure(error);
    } finally {
      if (open.current) setTesting(false);
    }
  };

  const use = () => {
    if (!result) return;
    ticket.current = null;
    setFields((current) => ({ ...current, key: '' }));
    onUse({ ticket: result.ticket, connection: result.connection, discovery: result.discovery, remember });
  };

  const modeButton = (mode: Mode, label: string) => (
    <button type="button" aria-pressed={fields.mode === mode} className={fields.mode === mode ? 'selected' : ''} onClick={() => update(switchMode(fields, mode))}>
      {label}
    </button>
  );

  // A first connection is made, not changed, and has no current key to keep.
  const first = initial === null;
  const keepable = keyKeepable(fields, initial);
  // Typed edits are asked about before they go, as the other dialogs ask about theirs.
  const edits = connectionEdits(fields, remember, initial);
  const close = () => {
    if (edits.length) setDiscardPrompt(true);
    else onClose();
  };
  return (
    <Modal
      title={first ? t('newConnection') : t('connectionChange')}
      closeLabel={t('close')}
      onClose={close}
      edited={result !== null || edits.length > 0}
      // Held at its top: what a test adds below its button moves nothing above it.
      className="anchored"
      footer={
        <>
          <button type="button" onClick={close}>{t('cancel')}</button>
          <button type="button" className="primary" disabled={!result || testing} onClick={use}>{t('useConnection')}</button>
        </>
      }
    >
      <div className="settings-stack">
        <div className="segmented" role="group" aria-label={first ? t('newConnection') : t('connectionChange')}>
          {modeButton('local', t('localMode'))}
          {modeButton('remote', t('remoteMode'))}
        </div>
        <label className="field">
          <span>{t('url')}</span>
          <input type="url" spellCheck={false} value={fields.address} onChange={(event) => update(changeAddress(fields, event.target.value))} />
        </label>
        <label className="field">
          <span>{t('key')}</span>
          <input type="password" autoComplete="off" value={fields.key} onChange={(event) => update(changeKey(fields, event.target.value))} />
          <small className="muted">{t(keepable ? 'keyHint' : 'keyHintNew')}</small>
        </label>
        {keepable ? (
          <label className="check">
            <input
              type="checkbox"
              checked={fields.keepKey}
              disabled={fields.key !== ''}
              onChange={(event) => update({ ...fields, keepKey: event.target.checked })}
            />
            {t('keepKey')}
          </label>
        ) : null}
        <label className="check">
          <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
          {t('remember')}
        </label>
        <div>
          {/* Busy, not disabled, while the test runs: a disabled button would drop the keys and their ring. */}
          <button type="button" aria-disabled={testing || undefined} onClick={() => !testing && void test()}>
            {testing ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
            {t('testConnection')}
          </button>
        </div>
        {/* What the last test found and what to do next, in one place that is there before any
            test: neither its outcome nor its failure moves what lies below. */}
        <div className="test-result">
          {failure ? (
            <ErrorNote failure={failure} t={t} />
          ) : result ? (
            <>
              <span className="success-line" role="status"><CheckCircle2 size={16} aria-hidden /> {t('connectionSuccess')}</span>
              <span className="muted">{t('connectionTested')}</span>
            </>
          ) : (
            <span className="muted">{t('connectionDraftHint')}</span>
          )}
        </div>
      </div>
      {discardPrompt ? (
        <DiscardPrompt t={t} onKeep={() => setDiscardPrompt(false)} onDiscard={onClose}>
          <UnsavedList intro={t('unsavedHint')} items={edits.map((key) => t(key))} />
        </DiscardPrompt>
      ) : null}
    </Modal>
  );
}
