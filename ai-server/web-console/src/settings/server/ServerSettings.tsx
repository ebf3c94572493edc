import { useEffect, useState, type ReactNode } from "react";
import { useTexts } from "../../frame/texts";
import type { SettingsTabProps } from "../tab";
import { fieldProblems, idleMinutesOf, idleSecondsOf, maxIdleMinutes, type FormField } from "./serverSettings";

function numberOrNull(text: string): number | null {
  return text.trim() === "" || !Number.isFinite(Number(text)) ? null : Number(text);
}

export function ServerSettings({ server }: SettingsTabProps) {
  const { t } = useTexts();
  const { draft, saving, edit, dirty } = server;
  const seconds = draft?.idle_timeout_seconds;
  const [minutes, setMinutes] = useState(() => String(idleMinutesOf(seconds)));
  // The minutes field follows the draft's seconds when they change from elsewhere; minutes out of
  // range stay as typed (and named) through the refresh's replies until edited or cancelled.
  useEffect(() => {
    setMinutes((text) => (idleSecondsOf(Number(text)) === seconds && text.trim() !== "" ? text : String(idleMinutesOf(seconds))));
  }, [seconds]);
  if (!draft) return <p className="screen card">{t("loading")}</p>;
  const problems = fieldProblems(draft, minutes);
  const valid = Object.keys(problems).length === 0;
  // Minutes the draft could not take (out of range) are an edit too, which Cancel undoes.
  const edited = dirty || minutes.trim() === "" || idleSecondsOf(Number(minutes)) !== seconds;
  // A field out of range says its range beneath it, and is marked for assistive technology.
  const field = (name: FormField, label: string, input: (described: Record<string, unknown>) => ReactNode) => (
    <label className={problems[name] ? "invalid" : undefined}>
      <span>{label}</span>
      {input({ "aria-invalid": problems[name] ? true : undefined, "aria-describedby": problems[name] ? `server-${name}-range` : undefined })}
      {problems[name] && <span id={`server-${name}-range`} className="field-error">{t(problems[name]!)}</span>}
    </label>
  );

  return (
    <section className="screen card settings-form">
      <h2>{t("host")}</h2>
      {field("name", t("name"), (marks) => (
        <input type="text" value={String(draft.name ?? "")} {...marks} onChange={(event) => edit({ name: event.target.value })} />
      ))}
      {field("port", t("port"), (marks) => (
        <input type="number" min={1} max={65535} step={1} {...marks}
          value={draft.port === null || draft.port === undefined ? "" : String(draft.port)}
          onChange={(event) => edit({ port: numberOrNull(event.target.value) })} />
      ))}
      <label>
        <span>{t("access")}</span>
        <select value={String(draft.access ?? "local")} onChange={(event) => edit({ access: event.target.value })}>
          <option value="local">{t("local")}</option>
          <option value="network">{t("network")}</option>
        </select>
      </label>
      <label className="check-row">
        <input type="checkbox" checked={draft.diagnostic_logs === true} onChange={(event) => edit({ diagnostic_logs: event.target.checked })} />
        <span>{t("diag.enable")}</span>
      </label>
      <p className="help">{t("diag.help")}</p>
      {field("retention", t("retention"), (marks) => (
        <input type="number" min={1} max={86400} step={1} {...marks}
          value={draft.result_retention_seconds === null || draft.result_retention_seconds === undefined ? "" : String(draft.result_retention_seconds)}
          onChange={(event) => edit({ result_retention_seconds: numberOrNull(event.target.value) })} />
      ))}
      {field("idle", t("idleTimeout"), (marks) => (
        <input type="number" min={0} max={maxIdleMinutes} step="any" value={minutes} {...marks}
          onChange={(event) => {
            setMinutes(event.target.value);
            const next = idleSecondsOf(Number(event.target.value));
            if (event.target.value.trim() !== "" && next !== null) edit({ idle_timeout_seconds: next });
          }} />
      ))}
      <p className="help">{t("idleTimeoutHelp")}</p>
      <div className="form-actions">
        <button type="button" className="button primary" disabled={saving || !dirty || !valid} onClick={() => void server.save()}>
          {t("save")}
        </button>
        <button type="button" className="button" disabled={saving || !edited}
          onClick={() => { server.discard(); setMinutes(String(idleMinutesOf(server.base?.idle_timeout_seconds))); }}>
          {t("cancel")}
        </button>
      </div>
    </section>
  );
}
