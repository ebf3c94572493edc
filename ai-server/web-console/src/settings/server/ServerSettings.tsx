import { useEffect, useState } from "react";
import { useTexts } from "../../frame/texts";
import type { SettingsTabProps } from "../tab";
import { idleMinutesOf, idleSecondsOf, maxIdleMinutes } from "./serverSettings";

function numberOrNull(text: string): number | null {
  return text.trim() === "" || !Number.isFinite(Number(text)) ? null : Number(text);
}

export function ServerSettings({ server }: SettingsTabProps) {
  const { t } = useTexts();
  const { draft, saving, edit } = server;
  const seconds = draft?.idle_timeout_seconds;
  const [minutes, setMinutes] = useState(() => String(idleMinutesOf(seconds)));
  // The minutes field follows the draft when the draft changes from elsewhere.
  useEffect(() => {
    setMinutes((text) => (idleSecondsOf(Number(text)) === seconds && text.trim() !== "" ? text : String(idleMinutesOf(seconds))));
  }, [seconds, draft]);
  if (!draft) return <p className="screen card">{t("loading")}</p>;
  const minutesValid = minutes.trim() !== "" && idleSecondsOf(Number(minutes)) !== null;

  return (
    <section className="screen card settings-form">
      <h2>{t("host")}</h2>
      <label>
        <span>{t("name")}</span>
        <input type="text" value={String(draft.name ?? "")} onChange={(event) => edit({ name: event.target.value })} />
      </label>
      <label>
        <span>{t("port")}</span>
        <input type="number" min={1} max={65535} value={draft.port === null || draft.port === undefined ? "" : String(draft.port)}
          onChange={(event) => edit({ port: numberOrNull(event.target.value) })} />
      </label>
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
      <label>
        <span>{t("retention")}</span>
        <input type="number" min={0} step={1}
          value={draft.result_retention_seconds === null || draft.result_retention_seconds === undefined ? "" : String(draft.result_retention_seconds)}
          onChange={(event) => edit({ result_retention_seconds: numberOrNull(event.target.value) })} />
      </label>
      <label>
        <span>{t("idleTimeout")}</span>
        <input type="number" min={0} max={maxIdleMinutes} step="any" value={minutes} aria-invalid={!minutesValid}
          onChange={(event) => {
            setMinutes(event.target.value);
            const next = idleSecondsOf(Number(event.target.value));
            if (event.target.value.trim() !== "" && next !== null) edit({ idle_timeout_seconds: next });
          }} />
      </label>
      <p className="help">{t("idleTimeoutHelp")}</p>
      <div className="form-actions">
        <button type="button" className="button primary" disabled={saving || !minutesValid} onClick={() => void server.save()}>
          {t("save")}
        </button>
        <button type="button" className="button" disabled={saving} onClick={server.discard}>
          {t("cancel")}
        </button>
      </div>
    </section>
  );
}
