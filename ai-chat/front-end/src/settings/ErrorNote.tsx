import { errorCode, failureStatus } from '../helpers';
import { errorKey, errorText, type Translate } from '../i18n';

// A refusal for want of a right the key does not hold (not a missing or refused key).
export function lacksPermission(failure: unknown): boolean {
  return errorKey(errorCode(failure), failureStatus(failure)) === 'permissionDenied';
}

// `text`: what the failure is said as, where its place says more than its code alone.
export function ErrorNote({ failure, t, text }: { failure: unknown; t: Translate; text?: string }) {
  const code = errorCode(failure);
  const status = failureStatus(failure);
  return (
    <div className="error-note" role="alert">
      {/* The settings' failures are none of a conversation's. */}
      <span>{text ?? errorText(t, code, status, false)}</span>
      <details>
        <summary>{t('details')}</summary>
        <code>{status === null ? code : `${code} · HTTP ${status}`}</code>
      </details>
    </div>
  );
}
