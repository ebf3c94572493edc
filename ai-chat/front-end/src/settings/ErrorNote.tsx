import { errorCode, failureStatus } from '../helpers';
import { errorKey, errorText, type Translate } from '../i18n';

// A refusal for want of a right the key does not hold (not a missing or refused key).
export function lacksPermission(failure: unknown): boolean {
  return errorKey(errorCode(failure), failureStatus(failure)) === 'permissionDenied';
}

export function ErrorNote({ failure, t }: { failure: unknown; t: Translate }) {
  const code = errorCode(failure);
  const status = failureStatus(failure);
  return (
    <div className="error-note" role="alert">
      {/* The settings' failures are none of a conversation's. */}
      <span>{errorText(t, code, status, false)}</span>
      <details>
        <summary>{t('details')}</summary>
        <code>{status === null ? code : `${code} · HTTP ${status}`}</code>
      </details>
    </div>
  );
}
