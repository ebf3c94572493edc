import { useEffect, useState } from "react";
import { consoleApiRequest } from "../frame/api";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import {
  damageDismissed, dismissDamage, healthKey, installedModels, jobFileNotices, jobFileNoticeText, noticeSignature, jobStateKey, readingRate, residentName, testJobBody, testModel, type Status,
} from "./overview";
import { ClientKeyRequired } from "../frame/ClientKeyRequired";
import { FirstModel } from "./FirstModel";
import { InstallsInProgress } from "./InstallsInProgress";
import { runningInstalls } from "./installs";
import { operationsOf } from "./catalog";
import { failureExplanationKey, failureHelp } from "./queue";
import { FailureHelp } from "./FailureHelp";
import { useFollowedJob } from "./followJob";
import { TestAnswer, TestFailure } from "./TestAnswer";
import { ResourcePanel, useResourceHistory } from "./ResourcePanel";
import type { Hardware } from "./resources";

// The generation rate, polled every second while the overview is shown.
function useGenerationRate() {
  const [rate, setRate] = useState<number | null>(null);
  const [phase, setPhase] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    let running = false;
    let clearTimer: number | undefined;
    const poll = async () => {
      if (running) return;
      running = true;
      const controller = new AbortController();
      const abort = window.setTimeout(() => controller.abort(), 1500);
      try {
        const reply = await consoleApiRequest<{ tokens_per_second?: unknown; phase?: unknown }>("/generation", "GET", undefined, controller.signal);
        if (!alive) return;
        const value = readingRate(reply.tokens_per_second);
        setRate(value);
        setPhase(typeof reply.phase === "string" ? reply.phase : null);
        window.clearTimeout(clearTimer);
        if (value !== null) clearTimer = window.setTimeout(() => alive && setRate(null), 2500);
      } catch {
        if (alive) setRate(null);
      } finally {
        window.clearTimeout(abort);
        running = false;
      }
    };
    void poll();
    const timer = window.setInterval(poll, 1000);
    return () => {
      alive = false;
      window.clearInterval(timer);
      window.clearTimeout(clearTimer);
    };
  }, []);
  return { rate, phase };
}

export function OverviewScreen({ context }: { context: ShellContext }) {
  const texts = useTexts();
  const { t } = texts;
  const { data, busy, runAction, reportError } = context;
  const status = data.status as Status | undefined;
  const models = installedModels(data.installed);
  const health = healthKey(status, models.length);
  const resident = residentName(status, models);
  // Every job not yet finished, as the queue's "In progress" tab and the sidebar's badge count them.
  const queued = typeof status?.queue === "number" ? texts.number(status.queue) : "—";
  const { rate, phase } = useGenerationRate();
  const hardware = data.hardware as Hardware | undefined;
  const { history, failed: historyFailed } = useResourceHistory();
  const engineState =
    rate !== null || status?.engine_busy ? "hw.engineBusy" : !hardware ? "loading" : hardware.runtime?.model ? "hw.engineIdle" : "hw.engineUnloaded";

  const [pick, setPick] = useState<string | null>(null);
  const [prompt, setPrompt] = useState("");
  const { accepted, latest, following, status: jobStatus, submit, keyRequired, serverBusy, failure } = useFollowedJob(reportError);
  const selected = testModel(pick, status, models);
  // Opened while a job is followed; otherwise as the administrator left it.
  const [testOpen, setTestOpen] = useState(false);
  useEffect(() => {
    if (following) setTestOpen(true);
  }, [following]);

  const send = () =>
    runAction(async () => {
      if (selected) await submit(testJobBody("inference", selected, prompt));
    });

  const stateKey = jobStatus ? jobStateKey(jobStatus) : null;
  const notices = jobFileNotices(status);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const hidden = dismissed === noticeSignature(notices) || damageDismissed(notices);

  return (
    <section className="screen overview">
      {notices.length > 0 && !hidden && (
        <div className="card job-file-notices" role="alert">
          {notices.map((notice) => (
            <p key={notice.file} className="warning">
              {jobFileNoticeText(texts, notice)}
            </p>
          ))}
          <button type="button" className="button" onClick={() => {
            dismissDamage(notices);
            setDismissed(noticeSignature(notices));
          }}>
            {t("dismissNotice")}
          </button>
        </div>
      )}
      <div className="tiles">
        <div className={`tile ${health.ready ? "ready" : "attention"}`}>
          <span className="tile-label">{t("health")}</span>
          <strong>{t(health.key)}</strong>
        </div>
        <div className="tile">
          <span className="tile-label">{t("resident")}</span>
          <strong>{resident ?? t("hw.engineUnloaded")}</strong>
        </div>
        <div className="tile">
          <span className="tile-label">{t("queue")}</span>
          <strong>{queued}</strong>
        </div>
      </div>
      <InstallsInProgress context={context} first={models.length === 0} />
      {status && data.installed && models.length === 0 && context.catalogService !== "unknown" &&
        runningInstalls(operationsOf(data.operations)).length === 0 && <FirstModel context={context} />}
      <ResourcePanel hardware={hardware} rate={rate} phase={phase} engineState={engineState} history={history} historyFailed={historyFailed} />
      {(health.ready || following) && (
        <details className="card test-form" open={testOpen} onToggle={(e) => setTestOpen(e.currentTarget.open)}>
          <summary>{t("test")}</summary>
          <label>
            <span>{t("model")}</span>
            <select value={selected ?? ""} onChange={(e) => setPick(e.target.value)}>
              {models.length === 0 && <option value="">{t("empty")}</option>}
              {models.map((m) => (
                <option key={m.id} value={m.id}>{m.name ?? m.id}</option>
              ))}
            </select>
          </label>
          <span className="badge host">{window.location.host}</span>
          <label>
            <span>{t("prompt")}</span>
            <textarea rows={4} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
          </label>
          <button type="button" className="button primary" disabled={busy || models.length === 0 || !prompt.trim()} onClick={send}>
            {t("send")}
          </button>
          {keyRequired && <ClientKeyRequired onOpenSecurity={context.openSecurity} />}
          {serverBusy && <p className="warning" role="status">{t("serverBusy")}</p>}
          <TestFailure failure={failure} />
          {accepted && (
            <div className="test-result">
              <h3>{t("result")}</h3>
              <p className="job-state">{stateKey ? texts.full(stateKey) : jobStatus}</p>
              <TestAnswer result={latest?.result} />
              {latest?.job?.error && <code>{latest.job.error}</code>}
              {failureHelp(latest?.job?.error) && <p className="note">{t(failureExplanationKey(latest?.job?.error))}.</p>}
              <FailureHelp code={latest?.job?.error} />
            </div>
          )}
        </details>
      )}
    </section>
  );
}
