import { errorCode } from '../helpers';
import { errorText, type Translate } from '../i18n';

export function failureStatus(failure: unknown): number | null {
  const status = (failure as { status?: unknown } | null)?.status;
  return typeof status === 'number' && Number.isFinite(status) ? status : null;
}

export function ErrorNote({ failure, t }: { failure: unknown; t: Translate }) {
  const code = errorCode(failure);
  const status = failureStatus(failure);
  return (
    <div className="error-note" role="alert">
      <span>{errorText(t, code, status)}</span>
      <details>
        <summary>{t('details')}</summary>
        <code>{status === null ? code : `${code} · HTTP ${status}`}</code>
      </details>
    </div>
  );
}
