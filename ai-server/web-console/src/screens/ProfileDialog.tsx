import { useEffect, useRef, useState } from "react";
import { ApiFailure, consoleApiRequest, failureText } from "../frame/api";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import { Dialog } from "../frame/Dialog";
import {
  calibrationFailureCode, compatibleEngines, contextLimit, dialogErrorKey, displayName, editedBackend, engineSupports, findOperation,
  initialGpuChoice, profileDraft, wholeNumberIn, withCalibration, type Component, type Draft, type GpuBackend, type Operation,
  type Profile,
} from "./models";

interface Calibration {
  operation: Operation;
  cancelSent: boolean;
}

export function ProfileDialog({ model, profile, engines, context, onClose, noGpu = false }: {
  model: Component;
  profile: Profile;
  engines: Component[];
  context: ShellContext;
  onClose: () => void;
  /** The machine has no GPU: no placement of layers is offered, and the dialog says why. */
  noGpu?: boolean;
}) {
  const texts = useTexts();
  const { t } = texts;
  const [draft, setDraft] = useState<Draft>(() => profileDraft(profile));
  const [gpuChoice, setGpuChoice] = useState<GpuBackend>(() => initialGpuChoice(profile));
  const [customThreads, setCustomThreads] = useState(() => (profile.threads && profile.threads > 0 ? profile.threads : 1));
  const [threadsText, setThreadsText] = useState(String(customThreads));
  const [layersText, setLayersText] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [calibration, setCalibration] = useState<Calibration | null>(null);
  const [resultNote, setResultNote] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const offered = compatibleEngines(model, engines);
  const engine = engines.find((e) => e.id === draft.engine);
  const edited = editedBackend(draft.backend, gpuChoice);
  const entry = draft.gpu_settings[edited];
  const running = calibration?.operation.status === "running";
  const locked = pending || running;
  const maxContext = contextLimit(model) ?? 1_000_000;

  const fail = (failure: unknown) => {
    if (failure instanceof ApiFailure && failure.status === 401) {
      onClose();
      context.reportError(failure);
      return;
    }
    setError(failureText(failure));
  };
  const update = (change: Partial<Draft>) => setDraft((current) => ({ ...current, ...change }));
  const setEntry = (change: Partial<Draft["gpu_settings"]["cuda"]>) =>
    setDraft((current) => ({ ...current, gpu_settings: { ...current.gpu_settings, [edited]: { ...current.gpu_settings[edited], ...change } } }));

  // Follows the calibration one second after each reply while it runs.
  useEffect(() => {
    if (!calibration || calibration.operation.status !== "running") return;
    const id = calibration.operation.id;
    const timer = window.setTimeout(async () => {
      try {
        const found = findOperation(await consoleApiRequest("/operations"), id);
        if (!alive.current) return;
        if (found === "UNKNOWN_OPERATION") throw new ApiFailure(found, 0);
        setCalibration((current) => current && { ...current, operation: { ...found, cancelled: found.cancelled || current.cancelSent } });
        if (found.status === "completed") {
          setDraft((current) => withCalibration(current, found.result));
          const result = found.result ?? {};
          const note = t("cfg.result", { layers: result.gpu_layers ?? "—", context: result.context ?? "—" });
          setResultNote(`${note} · ${t("context")} : ${result.context ?? "—"}`);
        } else if (found.status === "failed") setError(calibrationFailureCode(found));
      } catch (failure) {
        if (!alive.current) return;
        setCalibration((current) => current && { ...current, operation: { ...current.operation, status: "stopped" } });
        fail(failure);
      }
    }, 1000);
    return () => window.clearTimeout(timer);
  }, [calibration]);

  const determine = async () => {
    setPending(true);
    setError(null);
    setResultNote(null);
    try {
      const reply = await consoleApiRequest<{ id: string }>(`/models/${encodeURIComponent(model.id)}/calibration`, "POST", {
        profile: draft, backend: edited,
      });
      setCalibration({ operation: { id: reply.id, status: "running", result: null }, cancelSent: false });
    } catch (failure) {
      fail(failure);
    } finally {
      if (alive.current) setPending(false);
    }
  };
  const cancelCalibration = async () => {
    if (!calibration) return;
    setCalibration({ ...calibration, cancelSent: true, operation: { ...calibration.operation, cancelled: true } });
    try {
      await consoleApiRequest(`/operations/${encodeURIComponent(calibration.operation.id)}`, "DELETE");
    } catch (failure) {
      fail(failure);
    }
  };
  const save = async () => {
    setPending(true);
    setError(null);
    try {
      await consoleApiRequest(`/models/${encodeURIComponent(model.id)}/profile`, "PUT", draft);
      onClose();
      void context.runAction(async () => {}, "saved");
    } catch (failure) {
      fail(failure);
    } finally {
      if (alive.current) setPending(false);
    }
  };

  const layersValid = entry.mode === "maximum" || wholeNumberIn(layersText ?? String(entry.layers), 0, 999) !== null;
  const threadsValid = draft.threads === 0 || wholeNumberIn(threadsText, 1, 512) !== null;
  const within = (value: unknown, low: number, high: number) => typeof value === "number" && Number.isInteger(value) && value >= low && value <= high;
  const advancedValid = within(draft.context, 512, maxContext) && within(draft.batch, 32, 8192);
  const candidate = calibration?.operation.result?.candidate ?? 999;

  return (
    <Dialog title={t("configure")} subtitle={displayName(model)} locked={locked} onClose={onClose} className="profile-dialog">
      <fieldset disabled={locked} className="form">
        <label>
          <span>{t("cfg.backend")}</span>
          <select name="backend" value={draft.backend} onChange={(e) => { update({ backend: e.target.value as Draft["backend"] }); setLayersText(null); }}>
            <option value="auto">{t("cfg.automatic")}</option>
            <option value="cuda" disabled={!engineSupports(engine, "cuda")}>CUDA</option>
            <option value="vulkan" disabled={!engineSupports(engine, "vulkan")}>VULKAN</option>
            <option value="cpu">{t("cfg.cpu")}</option>
          </select>
        </label>
        {noGpu && draft.backend !== "cpu" && <p className="note">{t("cfg.noGpu")}</p>}
        {!noGpu && draft.backend === "auto" && (
          <label>
            <span>{t("cfg.gpuFor")}</span>
            <select name="gpu-for" value={gpuChoice} onChange={(e) => { setGpuChoice(e.target.value as GpuBackend); setLayersText(null); }}>
              <option value="cuda">CUDA</option>
              <option value="vulkan">Vulkan</option>
            </select>
          </label>
        )}
        {!noGpu && draft.backend !== "cpu" && (
          <div role="radiogroup" aria-label={t("cfg.placement")} className="choice">
            <span>{t("cfg.placement")}</span>
            <label>
              <input type="radio" name="placement" checked={entry.mode === "maximum"} onChange={() => setEntry({ mode: "maximum" })} />
              {t("cfg.maximum")} <span className="help">{t("cfg.maximumHelp")}</span>
            </label>
            <label>
              <input type="radio" name="placement" checked={entry.mode === "custom"} onChange={() => setEntry({ mode: "custom" })} />
              {t("cfg.custom")} <span className="help">{t("cfg.customHelp")}</span>
            </label>
            {entry.mode === "custom" && (
              <>
                <label>
                  <span>{t("gpuLayers")}</span>
                  <input name="gpu-layers" type="number" min={0} max={999} step={1} required value={layersText ?? String(entry.layers)}
                    onChange={(e) => {
                      setLayersText(e.target.value);
                      const value = wholeNumberIn(e.target.value, 0, 999);
                      if (value !== null) setEntry({ layers: value });
                    }} />
                </label>
                <p className="help">{t("cfg.layersHelp")}</p>
                <button type="button" className="button" disabled={!engineSupports(engine, edited)} onClick={determine}>
                  {t("cfg.determine")}
                </button>
              </>
            )}
          </div>
        )}
        <div role="radiogroup" aria-label={t("cfg.cpuThreads")} className="choice">
          <span>{t("cfg.cpuThreads")}</span>
          <label>
            <input type="radio" name="threads-mode" checked={draft.threads === 0} onChange={() => update({ threads: 0 })} />
            {t("cfg.threadsAutomatic")}
          </label>
          <label>
            <input type="radio" name="threads-mode" checked={draft.threads !== 0}
              onChange={() => { update({ threads: customThreads }); setThreadsText(String(customThreads)); }} />
            {t("cfg.custom")}
          </label>
          {draft.threads !== 0 && (
            <label>
              <span>{t("threads")}</span>
              <input name="threads" type="number" min={1} max={512} step={1} value={threadsText}
                onChange={(e) => {
                  setThreadsText(e.target.value);
                  const value = wholeNumberIn(e.target.value, 1, 512);
                  if (value !== null) {
                    setCustomThreads(value);
                    update({ threads: value });
                  }
                }} />
            </label>
          )}
          <p className="help">{t("cfg.cpuThreadsHelp")}</p>
        </div>
        <details>
          <summary>{t("cfg.advanced")}</summary>
          <label>
            <span>{t("engine")}</span>
            <select name="engine" value={draft.engine ?? ""} onChange={(e) => update({ engine: e.target.value })}>
              {offered.map((e) => <option key={e.id} value={e.id}>{`${e.name ?? e.id} · ${e.version ?? ""}`}</option>)}
            </select>
          </label>
          <label>
            <span>{t("cfg.defaultContext")}</span>
            <input name="context" type="number" min={512} max={maxContext} step={1} value={draft.context ?? ""}
              onChange={(e) => update({ context: Number(e.target.value) })} />
          </label>
          <p className="help">{t("cfg.contextHelp")}</p>
          <label>
            <span>{t("batch")}</span>
            <input name="batch" type="number" min={32} max={8192} step={1} value={draft.batch ?? ""}
              onChange={(e) => update({ batch: Number(e.target.value) })} />
          </label>
          <label>
            <span>{t("device")}</span>
            <input name="device" type="text" value={draft.device ?? ""} onChange={(e) => update({ device: e.target.value || null })} />
          </label>
        </details>
      </fieldset>
      {running && (
        <div className="calibration" role="status">
          <p>{t("cfg.calibrating")}</p>
          <p>{t(calibration!.operation.phase === "verifying" ? "cfg.verifying" : "cfg.candidate", { layers: candidate })}</p>
          <progress />
          <button type="button" className="button" disabled={calibration!.cancelSent} onClick={cancelCalibration}>{t("cancel")}</button>
        </div>
      )}
      {resultNote && <p className="notice" role="status">{resultNote}</p>}
      {error && (
        <p className="error-line" role="alert">{t(dialogErrorKey(error))} <code>{error}</code></p>
      )}
      <div className="dialog-actions">
        <button type="button" className="button" disabled={locked} onClick={onClose}>{t("cancel")}</button>
        <button type="button" className="button primary" disabled={locked || !layersValid || !threadsValid || !advancedValid} onClick={save}>{t("save")}</button>
      </div>
    </Dialog>
  );
}
