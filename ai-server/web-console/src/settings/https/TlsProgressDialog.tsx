import { useEffect, useState } from "react";
import { consoleApiRequest } from "../../frame/api";
import { Modal } from "../../frame/Dialog";
import { useTexts } from "../../frame/texts";
import { findTlsOperation, phaseKey, progressError, progressState, tlsErrorKey, type Operation } from "./httpsSettings";

export const followPeriodMs = 1500;
export const followTimeoutMs = 15_000;

interface Props {
  /** The followed operation; null until the apply call answered. */
  id: string | null;
  applyError: string | null;
  onClose: (done: boolean) => void;
}

export function TlsProgressDialog({ id, applyError, onClose }: Props) {
  const { t } = useTexts();
  const [operation, setOperation] = useState<Operation | null>(null);
  const [statusTls, setStatusTls] = useState<{ active?: unknown } | null>(null);
  const [trackingUnavailable, setTrackingUnavailable] = useState(false);
  const state = progressState(operation, statusTls);
  const error = progressError(applyError, operation, state);
  const done = error !== null || state === "active" || state === "proxy";

  useEffect(() => {
    if (!id || done) return;
    let stopped = false;
    let timer: number | undefined;
    const poll = async () => {
      const abort = new AbortController();
      const limit = window.setTimeout(() => abort.abort(), followTimeoutMs);
      try {
        const [operations, status] = await Promise.all([
          consoleApiRequest("/operations", "GET", undefined, abort.signal),
          consoleApiRequest<{ tls?: { active?: unknown } | null }>("/status", "GET", undefined, abort.signal),
        ]);
        if (stopped) return;
        const found = findTlsOperation(operations, id);
        setOperation(found);
        setStatusTls(status.tls ?? null);
        setTrackingUnavailable(found === null);
        if (progressState(found, status.tls) !== "pending") return;
      } catch {
        if (stopped) return;
        setTrackingUnavailable(true);
      } finally {
        window.clearTimeout(limit);
      }
      timer = window.setTimeout(poll, followPeriodMs);
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [id, done]);

  const message = error ? t(tlsErrorKey(error)) : state === "proxy" ? t("tlsProxyApplied") : state === "active" ? t("tlsActive") : t("tlsPending");
  const canonical = operation?.result?.canonical_url;
  return (
    <Modal labelledBy="tls-progress-title" className="progress-dialog" busy={!done} state={error ? "failed" : state} onEscape={() => onClose(done)}>
      <h2 id="tls-progress-title">{t("tlsProgressTitle")}</h2>
      <p role="status" className={error ? "error-line" : undefined}>{message}</p>
      {!done && (
        <div className="progress">
          <progress aria-label={t(phaseKey(operation))} />
          <span>{t(phaseKey(operation))}</span>
        </div>
      )}
      {!done && trackingUnavailable && <p className="warning">{t("tlsTrackingUnavailable")}</p>}
      {error && (
        <details>
          <summary>{t("updateDetails")}</summary>
          <p><code>{error}</code></p>
          <p>{t(phaseKey(operation))}</p>
        </details>
      )}
      {(state === "active" || state === "proxy") && !error && typeof canonical === "string" && canonical && (
        <p><a href={canonical + "/settings/https"}>{canonical + "/settings/https"}</a></p>
      )}
      <div className="dialog-actions">
        <button type="button" className="button" data-autofocus onClick={() => onClose(done)}>
          {t("tlsClose")}
        </button>
      </div>
    </Modal>
  );
}
