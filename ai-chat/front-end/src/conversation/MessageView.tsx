import { lazy, Suspense } from 'react';
import { AlertTriangle, Copy, Loader2 } from 'lucide-react';
import { isTerminal, modelLabel } from '../helpers';
import { errorText, type Translate } from '../i18n';
import type { ChatMessage } from '../records';
import { AttachmentChips, type ChipActions } from './AttachmentChip';

// The answer renderer loads on demand; until then an answer shows as plain text.
const Markdown = lazy(() => import('../Markdown').then((module) => ({ default: module.Markdown })));

export interface MessageActions {
  chips: ChipActions;
  onCopy: (text: string) => void;
  onLink: (url: string) => void;
}

// One message of the conversation: the user's bubble, or an answer with its state and actions.
// `failure`: what a failed answer says of its failure, when the conversation tells more than its code.
export function MessageView({ message, chatId, actions, failure }: { message: ChatMessage; chatId: string; actions: MessageActions; failure?: string | null }) {
  const { chips, onCopy, onLink } = actions;
  const t = chips.t;
  const files = message.attachments.length ? <AttachmentChips files={message.attachments} chatId={chatId} messageId={message.id} actions={chips} /> : null;
  if (message.role === 'user') {
    return (
      <article className="message user" aria-label={t('ui.prompt')}>
        <div className="bubble">
          {files}
          <div className="plain">{message.text}</div>
        </div>
      </article>
    );
  }
  const label = modelLabel(message.model ?? '');
  return (
    <article className="message assistant" aria-label={label}>
      <img className="avatar" src="/icon.png" alt="" width={26} height={26} />
      <div className="assistant-body">
        <div className="caption">{label}</div>
        {files}
        {message.text ? (
          <Suspense fallback={<div className="plain">{message.text}</div>}>
            <Markdown text={message.text} translate={t} onCopy={onCopy} onLink={onLink} />
          </Suspense>
        ) : null}
        <StateLine message={message} t={t} failure={failure} />
        {isTerminal(message.status) ? (
          <div className="message-actions">
            {message.text ? (
              <button type="button" className="icon-button" aria-label={t('copy')} data-tip={t('copy')} onClick={() => onCopy(message.text)}>
                <Copy size={14} aria-hidden />
              </button>
            ) : null}
            {message.error && !stoppedByPerson(message) ? (
              <details>
                <summary>{t('details')}</summary>
                <code>{message.error}</code>
              </details>
            ) : null}
          </div>
        ) : null}
      </div>
    </article>
  );
}

// The person's own Stop (or closing the window mid-answer): the answer stopped where it was, with
// nothing to warn of.
function stoppedByPerson(message: ChatMessage): boolean {
  return message.status === 'interrupted' && message.error === 'REQUEST_CANCELLED';
}

function StateLine({ message, t, failure }: { message: ChatMessage; t: Translate; failure?: string | null }) {
  if (!isTerminal(message.status)) {
    const key = message.status === 'counting' ? 'counting' : message.status === 'responding' ? 'responding' : 'waiting';
    return (
      <div className="state-line">
        <Loader2 size={14} className="spinner" aria-hidden /> {t(key)}
      </div>
    );
  }
  if (message.status === 'completed') return message.text === '' ? <div className="state-line muted">{t('responseEmpty')}</div> : null;
  if (stoppedByPerson(message)) return <div className="state-line muted">{t('stopped')}</div>;
  return (
    <div className={message.status === 'failed' ? 'state-line danger' : 'state-line'}>
      <AlertTriangle size={14} aria-hidden /> {t(message.status)}
      {message.status === 'failed' ? <div className="state-error">{failure ?? errorText(t, message.error ?? 'GENERATION_FAILED')}</div> : null}
    </div>
  );
}
