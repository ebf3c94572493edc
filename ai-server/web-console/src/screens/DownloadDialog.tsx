import { useEffect, useRef, useState } from "react";
import { ApiFailure, consoleApiRequest, failureText } from "../frame/api";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import {
  capacityBasisKey, componentLabel, downloadAlert, durationText, installBody, installEnd, operationsOf, progressFigures, progressStateKey, reasonKey,
  roleKey, transferPace, unfinishedInstall, withSample, type Offer, type Plan,
} from "./catalog";
import { DownloadNotes } from "./DownloadNotes";
import { waitsItsTurn } from "./installs";
import { EngineOutput, FailureHelp } from "./FailureHelp";
import { Dialog } from "../frame/Dialog";
import { ExplainedError } from "../frame/ExplainedError";
import { findOperation, sizeText, type Operation } from "./models";

export function DownloadDialog({ offer, context, onClose }: { offer: Offer; context: ShellContext; onClose: () => void }) {
  const texts = useTexts();
  const { t, language } = texts;
  const [engineChoice, setEngineChoice] = useState<string | null>(null);
  const [plan, setPlan] = useState<Plan | null>(null);
  const [planRound, setPlanRound] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [followed, setFollowed] = useState<Operation | null>(() => unfinishedInstall(operationsOf(context.data.operations), offer.id));
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const size = (bytes: unknown) => sizeText(bytes, language);
  const followedId = followed?.id ?? null;
  const [stopped, setStopped] = useState(false);
  const running = followed?.status === "running";
  // What the followed operation had at each reply of the last ten seconds: its pace.
  const samples = useRef<{ at: number; bytes: number }[]>([]);
  useEffect(() => {
    if (!followed || !running || followed.phase !== "downloading" || typeof followed.bytes !== "number") {
      samples.current = [];
      return;
    }
    samples.current = withSample(samples.current, Date.now(), followed.bytes);
  }, [followed, running]);

  const fail = (failure: unknown) => {
    if (!alive.current) return;
    if (failure instanceof ApiFailure && failure.status === 401) {
      onClose();
      context.reportError(failure);
    } else setError(failureText(failure));
  };

  // The plan, while nothing is followed: again on a new engine choice, a retry or a dropped operation.
  useEffect(() => {
    if (followedId) return;
    let current = true;
    setPending(true);
    setPlan(null);
    const body: Record<string, unknown> = { offer: offer.id };
    if (engineChoice) body.engine = engineChoice;
    consoleApiRequest<Plan>("/installations/preview", "POST", body)
      .then((reply) => current && alive.current && setPlan(reply))
      .catch((failure) => current && fail(failure))
      .finally(() => current && alive.current && setPending(false));
    return () => {
      current = false;
    };
  }, [offer.id, engineChoice, planRound, followedId]);

  // Following: one second after each reply while the operation runs.
  useEffect(() => {
    if (!followedId || !running || stopped) return;
    const timer = window.setTimeout(async () => {
      try {
        const found = findOperation(await consoleApiRequest("/operations"), followedId);
        if (found === "UNKNOWN_OPERATION") throw new ApiFailure(found, 0);
        if (!alive.current) return;
        setFollowed((shown) => (shown && shown.id === found.id ? { ...found, cancelled: found.cancelled || shown.cancelled } : shown));
        setError(null);
      } catch (failure) {
        if (!alive.current) return;
        setStopped(true);
        fail(failure);
      }
    }, 1000);
    return () => window.clearTimeout(timer);
  }, [followed, followedId, running, stopped]);

  const install = async () => {
    if (!plan) return;
    setPending(true);
    setError(null);
    try {
      const reply = await consoleApiRequest<{ id: string }>("/installations", "POST", installBody(plan, offer.id));
      if (!alive.current) return;
      setStopped(false);
      setFollowed({ id: reply.id, kind: "install", target: offer.id, status: "running", phase: "preparing", bytes: 0, total: plan.total_download_bytes ?? 0 });
      context.refreshInBackground();
    } catch (failure) {
      fail(failure);
    } finally {
      if (alive.current) setPending(false);
    }
  };
  const cancel = async () => {
    if (!followed) return;
    setFollowed({ ...followed, cancelled: true });
    try {
      await consoleApiRequest(`/operations/${encodeURIComponent(followed.id)}`, "DELETE");
    } catch (failure) {
      fail(failure);
    }
  };
  const retry = () => {
    setError(null);
    if (stopped) return setStopped(false);
    if (followed && followed.status !== "running") setFollowed(null);
    setPlanRound((n) => n + 1);
  };

  const figures = followed ? progressFigures(followed.bytes, followed.total) : null;
  const pace = followed && running ? transferPace(samples.current, typeof followed.total === "number" ? followed.total : 0) : null;
  const engineOutput = (followed?.result as unknown as { engine_output?: unknown } | null | undefined)?.engine_output;
  const alert = error ? downloadAlert(error) : null;
  const ended = followed && (followed.status === "failed" || followed.status === "cancelled") ? installEnd(followed) : null;
  const engines = plan?.engines ?? [];
  const engine = plan?.engine;

  return (
    <Dialog title={t(followed ? "mc.downloadProgress" : "mc.downloadTitle")} subtitle={offer.name || t("mc.downloadDescription")}
      locked={pending} onClose={onClose} className="download-dialog">
      {!followed && plan && (
        <div className="plan">
          <p>
            <strong>{plan.model?.name ?? offer.name ?? offer.id}</strong> · {t("mc.universal")} · {size(plan.model_download_bytes)}
          </p>
          {plan.model && engines.length > 1 ? (
            <label>
              <span>{t("engine")}</span>
              <select name="engine" value={engineChoice ?? engine?.id ?? ""} onChange={(e) => setEngineChoice(e.target.value)}>
                {engines.map((e) => <option key={e.id} value={e.id}>{componentLabel(e)}</option>)}
              </select>
            </label>
          ) : null}
          <p>
            {engine ? (
              <>
                {t("engine")}: {componentLabel(engine)} · {engine.platform ?? "—"} {engine.architecture ?? ""}
                {" · "}{t(plan.engine_reused ? "mc.reusedEngine" : "mc.separateEngine")}
              </>
            ) : (
              t("mc.engineMissing")
            )}
            {" · "}{size(plan.engine_download_bytes)}
          </p>
          <p><strong>{t("mc.total")}</strong>: {size(plan.total_download_bytes)}</p>
          {plan.can_install === false && <p className="warning" role="note">{t(reasonKey(plan.reason))}</p>}
          {plan.capacity && (
            <div className="capacity">
              <h3>{t("mc.capacityTitle")}</h3>
              <p className="help capacity-basis">{t(capacityBasisKey(plan.capacity.assessment_basis))}</p>
              <p>{t("mc.remainingDownload")}: {size(plan.capacity.missing_download_bytes)}</p>
              {(plan.capacity.volumes ?? []).map((volume, i) => (
                <p key={volume.id ?? i}>
                  {t("mc.volume")} {texts.number(i + 1)} ({(volume.roles ?? []).map((r) => t(roleKey(r))).join(" · ")}) ·{" "}
                  {t("mc.capacityBudget")}: {size(volume.required_peak_additional_bytes)} · {t("mc.capacityAvailable")}: {size(volume.available_bytes)}
                </p>
              ))}
              {plan.capacity.status === "unknown" && <p className="warning">{t("mc.capacityUnknown")}</p>}
            </div>
          )}
          <p className="help">{t("mc.downloadContinues")}</p>
        </div>
      )}
      {followed && figures && (
        <div className="progress" role="status">
          <p className="progress-state">{t(waitsItsTurn(followed, operationsOf(context.data.operations)) ? "mc.waitingTurn" : progressStateKey(followed))}</p>
          <progress max={figures.max} value={figures.value} />
          <p>
            {size(followed.bytes)} / {size(followed.total)} · {texts.number(figures.percent, 1)} %
          </p>
          {pace && (
            <p className="pace">
              {t("mc.rateLeft", { rate: `${texts.number(pace.rate / 1048576, 1)} MiB`, time: durationText(pace.left, (n) => texts.number(n)) })}
            </p>
          )}
          <DownloadNotes operation={followed} />
          {ended && (
            <>
              {ended.key && ended.code && <ExplainedError explanationKey={ended.key} code={ended.code} />}
              {ended.code === "ENGINE_CANNOT_RUN" && (
                <>
                  <EngineOutput output={typeof engineOutput === "string" ? engineOutput : null} />
                  <FailureHelp code="ENGINE_START_FAILED" output={typeof engineOutput === "string" ? engineOutput : null} />
                </>
              )}
              {ended.retry && <p className="help">{t(ended.retry === "resumes" ? "mc.resumes" : "mc.startsAnew")}</p>}
            </>
          )}
        </div>
      )}
      {alert && error && (
        <div className="error-line" role="alert">
          {t(alert.key)} {alert.showCode && <code>{error}</code>}
          <button type="button" className="button" onClick={retry}>{t("retry")}</button>
        </div>
      )}
      <div className="dialog-actions">
        <button type="button" className="button" data-autofocus disabled={pending} onClick={onClose}>{t(followed ? "mc.close" : "cancel")}</button>
        {!followed && (
          <button type="button" className="button primary" disabled={pending || !plan || plan.can_install !== true || !!error} onClick={install}>
            {t("download")}
          </button>
        )}
        {followed && running && (
          <button type="button" className="button danger" disabled={followed.cancelled} onClick={cancel}>{t("cancel")}</button>
        )}
        {followed && (followed.status === "failed" || followed.status === "cancelled") && (
          <button type="button" className="button" onClick={retry}>{t("retry")}</button>
        )}
      </div>
    </Dialog>
  );
}
