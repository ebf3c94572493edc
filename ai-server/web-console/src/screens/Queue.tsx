import { useState } from "react";
import { Zap } from "lucide-react";
import { consoleApiRequest } from "../frame/api";
import type { ShellContext } from "../frame/Shell";
import { dateText } from "../frame/dates";
import { useTexts } from "../frame/texts";
import { EngineOutput, EngineProcess, FailureHelp } from "./FailureHelp";
import {
  categoryKey, durationText, explanationKey, isFinished, jobsOfTab, resultKey, tabCount, timeText, verificationKey,
  type Job, type JobsReply,
} from "./queue";

export function QueueScreen({ context }: { context: ShellContext }) {
  const texts = useTexts();
  const { t, language } = texts;
  const { view, show, data, busy, runAction } = context;
  const reply = data.jobs as JobsReply | undefined;
  const tab = view.queueTab;
  const jobs = jobsOfTab(reply, tab);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const toggle = (id: string) =>
    setOpen((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const today = dateText(Date.now() / 1000, language);
  const tabButton = (name: "active" | "history") => (
    <button type="button" role="tab" aria-selected={tab === name} className={`tab${tab === name ? " selected" : ""}`}
      onClick={() => show({ ...view, queueTab: name })}>
      {t("queue." + name)} <span className="count">{texts.number(tabCount(reply, name))}</span>
    </button>
  );
  return (
    <section className="screen queue">
      <div role="tablist" className="tabs">
        {tabButton("active")}
        {tabButton("history")}
      </div>
      <p className="queue-head">
        {today} · {zone} · {texts.number(tabCount(reply, tab))}
      </p>
      {reply?.truncated === true && <p className="note">{t("queue.truncated")}</p>}
      {jobs.length === 0 ? (
        <p className="empty">{t(tab === "active" ? "queue.emptyActive" : "queue.emptyHistory")}</p>
      ) : (
        <table className="jobs">
          <thead>
            <tr>
              <th>{t("queue.receivedAt")}</th>
              <th>{t("queue.application")}</th>
              <th>{t("queue.category")}</th>
              <th>{t("model")}</th>
              <th>{t("status")}</th>
              <th>{t("priority")}</th>
              <th>{t("result")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {jobs.map((job) => (
              <JobRow key={job.id} job={job} open={open.has(job.id)} onToggle={() => toggle(job.id)} busy={busy}
                onCancel={() => runAction(() => consoleApiRequest(`/admin/jobs/${encodeURIComponent(job.id)}`, "DELETE"))} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function JobRow({ job, open, onToggle, busy, onCancel }: { job: Job; open: boolean; onToggle: () => void; busy: boolean; onCancel: () => void }) {
  const { t, language } = useTexts();
  const received = timeText(job.created_at, language);
  const application = job.client_metadata?.application || t("queue.unknownApplication");
  const expires = timeText(job.result_info?.expires_at, language);
  return (
    <>
      <tr>
        <td data-label={t("queue.receivedAt")}>{received ?? "—"}</td>
        <td data-label={t("queue.application")}>
          {application} <span className="note">{t(verificationKey(job))}</span>
        </td>
        <td data-label={t("queue.category")}>
          {t(categoryKey(job))}
          {job.kind === "count" && <span className="note"> · {t("queue.kindCount")}</span>}
        </td>
        <td data-label={t("model")}>{job.model ?? "—"}</td>
        <td data-label={t("status")}>{t("queue.status." + job.status)}</td>
        <td data-label={t("priority")}>
          {job.priority === "interactive" ? (
            <><Zap size={14} aria-hidden /> {t("interactive")}</>
          ) : (
            t("background")
          )}
        </td>
        <td data-label={t("result")}>
          {t(resultKey(job))}
          {expires && <span className="note"> {t("queue.until")} {expires}</span>}
          {!isFinished(job) && (
            <button type="button" className="button" disabled={busy} onClick={onCancel}>
              {t("cancel")}
            </button>
          )}
        </td>
        <td>
          <button type="button" className="button" aria-expanded={open} onClick={onToggle}>
            {t("ck.details")}
          </button>
        </td>
      </tr>
      {open && (
        <tr className="job-details">
          <td colSpan={8}>
            <JobDetails job={job} received={received} application={application} />
          </td>
        </tr>
      )}
    </>
  );
}

function JobDetails({ job, received, application }: { job: Job; received: string | null; application: string }) {
  const { t, language } = useTexts();
  const [copied, setCopied] = useState(false);
  const measured = (value: string | null) => value ?? t("queue.unmeasured");
  const waiting = measured(durationText(job.timings?.waiting_seconds, language));
  const loading = measured(durationText(job.timings?.loading_seconds, language));
  const calculation = measured(durationText(job.timings?.calculation_seconds, language));
  const completed = measured(timeText(job.completed_at, language));
  const copy = async (field: HTMLInputElement | null) => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(job.id);
      setCopied(true);
    } catch {
      field?.focus();
      field?.select();
    }
  };
  let idField: HTMLInputElement | null = null;
  const failure = job.error ?? job.result_unavailable;
  return (
    <div className="details">
      <h3>{`${received ?? "—"} · ${application} · ${job.model ?? "—"}`}</h3>
      <p>{t(explanationKey(job))}</p>
      <EngineOutput output={job.engine_output} />
      <EngineProcess process={job.engine_process} />
      <FailureHelp code={job.error} output={job.engine_output} />
      <dl>
        <dt>{t("queue.waitingDuration")}</dt><dd>{waiting}</dd>
        <dt>{t("queue.loadingDuration")}</dt><dd>{loading}</dd>
        <dt>{t("queue.calculationDuration")}</dt><dd>{calculation}</dd>
        <dt>{t("queue.completedAt")}</dt><dd>{completed}</dd>
      </dl>
      <label className="id-field">
        <span>{t("queue.requestId")}</span>
        <input readOnly value={job.id} ref={(element) => { idField = element; }} />
        <button type="button" className="button" onClick={() => copy(idField)}>
          {copied ? t("net.copied") : t("queue.copyId")}
        </button>
      </label>
      <details>
        <summary>{t("queue.technicalDetails")}</summary>
        <dl>
          <dt>{t("queue.receivedAt")}</dt><dd>{received ?? "—"}</dd>
          <dt>{t("queue.startedAt")}</dt><dd>{measured(timeText(job.started_at, language))}</dd>
          <dt>{t("queue.completedAt")}</dt><dd>{completed}</dd>
          <dt>{t("queue.waitingDuration")}</dt><dd>{waiting}</dd>
          <dt>{t("queue.loadingDuration")}</dt><dd>{loading}</dd>
          <dt>{t("queue.calculationDuration")}</dt><dd>{calculation}</dd>
          <dt>{t("engine")}</dt><dd>{job.engine ?? "—"}</dd>
          <dt>{t("queue.profileRevision")}</dt><dd>{job.profile_revision ?? "—"}</dd>
          {failure && (<><dt>{t("error")}</dt><dd><code>{failure}</code></dd></>)}
        </dl>
      </details>
    </div>
  );
}
