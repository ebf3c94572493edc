import { useCallback, useEffect, useRef, useState } from "react";
import { ApiFailure, consoleApiRequest, failureText } from "../../frame/api";
import { Modal } from "../../frame/Dialog";
import { useTexts } from "../../frame/texts";
import {
  canContinue, checkLabel, checkNotes, diagnosticTimeoutMs, expiryDelayMs, firewallProfiles, needsAcknowledgement, noCommandKey,
  planCommand, portsToOpen, reviewFailureKey, type Diagnosis, type ReviewFailure, type FirewallPlan, type FirewallProfile,
} from "./networkReview";
import type { ReviewRequest } from "./useNetworkReview";

interface Props {
  request: ReviewRequest;
  onDone: (proceed: boolean) => void;
}

export function NetworkReviewDialog({ request, onDone }: Props) {
  const texts = useTexts();
  const { t } = texts;
  const [diagnosis, setDiagnosis] = useState<Diagnosis | null>(null);
  const [plan, setPlan] = useState<FirewallPlan | null>(null);
  const [checking, setChecking] = useState(false);
  const [planning, setPlanning] = useState(false);
  const [failure, setFailure] = useState<ReviewFailure | null>(null);
  const [expired, setExpired] = useState(false);
  const [acknowledged, setAcknowledged] = useState(false);
  const [copied, setCopied] = useState(false);
  const [profiles, setProfiles] = useState<FirewallProfile[]>([...firewallProfiles]);
  const commandBox = useRef<HTMLTextAreaElement | null>(null);
  // Each check gets a generation: replies of an older check or plan are dropped.
  const generation = useRef(0);
  const controller = useRef<AbortController | null>(null);
  const expiry = useRef<number | undefined>(undefined);

  const check = useCallback(async () => {
    const mine = ++generation.current;
    controller.current?.abort();
    window.clearTimeout(expiry.current);
    const abort = new AbortController();
    controller.current = abort;
    setDiagnosis(null);
    setPlan(null);
    setCopied(false);
    setAcknowledged(false);
    setExpired(false);
    setFailure(null);
    setPlanning(false);
    setChecking(true);
    const timer = window.setTimeout(() => abort.abort(), diagnosticTimeoutMs);
    try {
      const reply = await consoleApiRequest<Diagnosis>("/network/diagnostics", "POST", request, abort.signal);
      if (mine !== generation.current) return;
      setDiagnosis(reply);
      expiry.current = window.setTimeout(() => {
        if (mine === generation.current) setExpired(true);
      }, expiryDelayMs(reply));
    } catch (error) {
      if (mine === generation.current) setFailure({ code: failureText(error), answered: error instanceof ApiFailure });
    } finally {
      window.clearTimeout(timer);
      if (mine === generation.current) setChecking(false);
    }
  }, [request]);

  useEffect(() => {
    void check();
    return () => {
      generation.current++;
      controller.current?.abort();
      window.clearTimeout(expiry.current);
    };
  }, [check]);

  const windows = diagnosis?.platform === "windows";
  const chosen = windows ? profiles : [...firewallProfiles];

  const prepare = async () => {
    if (!diagnosis || expired || chosen.length === 0) return;
    const mine = generation.current;
    setPlanning(true);
    setFailure(null);
    setCopied(false);
    try {
      const reply = await consoleApiRequest<FirewallPlan>("/network/firewall-plan", "POST", {
        diagnostic: request,
        configuration_id: diagnosis.configuration_id,
        checked_at: diagnosis.checked_at,
        profiles: chosen,
      });
      if (mine === generation.current) setPlan(reply);
    } catch (error) {
      if (mine === generation.current) setFailure({ code: failureText(error), answered: error instanceof ApiFailure });
    } finally {
      if (mine === generation.current) setPlanning(false);
    }
  };

  const toggleProfile = (profile: FirewallProfile) => {
    setPlan(null);
    setCopied(false);
    setProfiles((current) =>
      current.includes(profile) ? current.filter((p) => p !== profile) : firewallProfiles.filter((p) => p === profile || current.includes(p)),
    );
  };

  const command = diagnosis && plan ? planCommand(diagnosis, plan, chosen) : null;
  const copy = async () => {
    try {
      if (!command || !navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(command);
      setCopied(true);
    } catch {
      commandBox.current?.focus();
      commandBox.current?.select();
    }
  };

  const running = checking || planning;
  const mayContinue = canContinue({ running, diagnosis, expired, acknowledged });
  const ports = plan ? portsToOpen(plan) : [];

  return (
    <Modal labelledBy="review-title" className="review-dialog" busy={running} onEscape={() => onDone(false)}>
      <h2 id="review-title">{t("net.title")}</h2>
      <p className="help">{t("net.disclaimer")}</p>
      {"settings" in request && <p className="warning">{t("net.reconnect")}</p>}
      {checking && <p role="status">{t("net.checking")}</p>}
      {failure && (
        <div className="error-line" role="alert">
          {t(reviewFailureKey(failure))}
          <details>
            <summary>{t("updateDetails")}</summary>
            <code>{failure.code}</code>
          </details>
        </div>
      )}
      {expired && <p className="error-line" role="alert">{t("net.expired")}</p>}
      {diagnosis && (
        <ul className="checks">
          {(diagnosis.checks ?? []).map((item, index) => (
            <li key={item.code + index} className={`check ${item.state}`}>
              <strong>{checkLabel(item.code, texts)}</strong> <span className="check-state">{t("net." + knownState(item.state))}</span>
              {checkNotes(item, texts).map((note) => (
                <p key={note} className="note">{note}</p>
              ))}
              <details>
                <summary>{t("updateDetails")}</summary>
                <pre>{JSON.stringify(item.details ?? {}, null, 2)}</pre>
              </details>
            </li>
          ))}
        </ul>
      )}
      {diagnosis && (diagnosis.reconnect_urls?.length ?? 0) > 0 && (
        <details>
          <summary>{t("net.addresses")}</summary>
          <ul>
            {diagnosis.reconnect_urls!.map((entry) => (
              <li key={entry.url}>
                <code>{entry.url}</code>
                {entry.scope === "server_loopback" && <span className="note"> {t("net.serverOnly")}</span>}
              </li>
            ))}
          </ul>
        </details>
      )}
      {diagnosis && windows && (
        <fieldset className="profiles">
          <legend>{t("net.profiles")}</legend>
          {firewallProfiles.map((profile) => (
            <label key={profile}>
              <input type="checkbox" checked={profiles.includes(profile)} onChange={() => toggleProfile(profile)} />
              {t("net.profile." + profile)}
            </label>
          ))}
        </fieldset>
      )}
      {diagnosis && (
        <button type="button" className="button" disabled={running || expired || chosen.length === 0} onClick={prepare}>
          {t("net.configure")}
        </button>
      )}
      {plan && (
        <div className="plan">
          <h3>{t("net.plan")}</h3>
          <p>{t("net.scope")}</p>
          {diagnosis?.installed_service === true && <p>{t("net.maintained")}</p>}
          <p>
            {t("net.program")}: <code>{plan.program}</code>
          </p>
          <p>{ports.length > 0 ? "TCP: " + ports.join(", ") : t("net.noOpening")}</p>
          {command === null && <p className="note">{t(noCommandKey(plan))}</p>}
          {command !== null && (
            <>
              <p>{t(diagnosis?.installed_service === true ? "net.localProcedure" : "net.manualProcedure")}</p>
              <label className="command">
                <span>{t("net.command")}</span>
                <textarea readOnly ref={commandBox} value={command} rows={Math.min(5, command.split("\n").length)} />
              </label>
              <button type="button" className="button" onClick={copy}>
                {copied ? t("net.copied") : t("net.copy")}
              </button>
              <p className="help">{t("net.manualCopy")}</p>
            </>
          )}
          <p className="warning">{t("net.noEnable")}</p>
        </div>
      )}
      {/* A blocking diagnosis cannot be continued past: there is nothing to acknowledge yet. */}
      {needsAcknowledgement(diagnosis) && diagnosis?.blocking !== true && (
        <label className="acknowledge">
          <input type="checkbox" checked={acknowledged} onChange={(event) => setAcknowledged(event.target.checked)} />
          {t("net.acknowledge")}
        </label>
      )}
      <div className="dialog-actions">
        <button type="button" className="button" onClick={() => void check()}>
          {t("net.recheck")}
        </button>
        <button type="button" className="button" data-autofocus onClick={() => onDone(false)}>
          {t("cancel")}
        </button>
        <button type="button" className="button primary" disabled={!mayContinue} onClick={() => onDone(true)}>
          {t("net.continue")}
        </button>
      </div>
    </Modal>
  );
}

function knownState(state: string): string {
  return ["verified_local", "blocked", "warning", "unknown"].includes(state) ? state : "unknown";
}
