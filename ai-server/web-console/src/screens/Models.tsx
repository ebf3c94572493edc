import { useEffect, useRef, useState } from "react";
import { ApiFailure, consoleApiRequest, failureText } from "../frame/api";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import { CatalogTab } from "./Catalog";
import { FirstModel } from "./FirstModel";
import { InstallsInProgress } from "./InstallsInProgress";
import { runningInstalls } from "./installs";
import { operationsOf } from "./catalog";
import { foundNoGpu, type Hardware } from "./resources";
import { Dialog } from "../frame/Dialog";
import { ProfileDialog } from "./ProfileDialog";
import { ClientKeyRequired } from "../frame/ClientKeyRequired";
import { useFollowedJob } from "./followJob";
import { TestAnswer, TestFailure } from "./TestAnswer";
import { jobStateKey, testJobBody } from "./overview";
import { EngineOutput, EngineProcess, FailureHelp } from "./FailureHelp";
import { failureExplanationKey, timeText } from "./queue";
import {
  backendText, capabilitiesText, displayName, engineInUse, engineThreads, installedEnginesOf, installedModelsOf, needsCompletion, startFailureOf, tierText, contextLimit,
  filesText, type Component, type InstalledReply, type Profile, type StartFailure,
} from "./models";

export function ModelsScreen({ context }: { context: ShellContext }) {
  const texts = useTexts();
  const { t } = texts;
  const { view, show, data } = context;
  const models = installedModelsOf(data.installed as InstalledReply | undefined);
  const tab = (name: "mine" | "catalog", text: string) => (
    <button type="button" role="tab" aria-selected={view.modelsTab === name} className={`tab${view.modelsTab === name ? " selected" : ""}`}
      onClick={() => show({ ...view, modelsTab: name })}>
      {text}
    </button>
  );
  useModelCompletion(context);
  return (
    <section className="screen models">
      <div role="tablist" className="tabs">
        {tab("mine", `${t("mc.myModels")} (${texts.number(models.length)})`)}
        {/* No tab leads to a catalog this build does not have; its address still says why. */}
        {(context.catalogService !== "missing" || view.modelsTab === "catalog") && tab("catalog", t("catalog"))}
      </div>
      {view.modelsTab === "mine" ? <MineTab context={context} /> : <CatalogTab context={context} />}
    </section>
  );
}

// Once per page load and model: the catalog may know the maximum context the files lack.
const completed = new Set<string>();
function useModelCompletion({ data, replaceData }: ShellContext) {
  const models = installedModelsOf(data.installed as InstalledReply | undefined);
  const pending = models.filter((m) => needsCompletion(m) && !completed.has(m.id)).map((m) => m.id).join(",");
  const replace = useRef(replaceData);
  replace.current = replaceData;
  useEffect(() => {
    if (!pending) return;
    for (const id of pending.split(",")) completed.add(id);
    void (async () => {
      try {
        replace.current("catalog", await consoleApiRequest("/catalog"));
        replace.current("installed", await consoleApiRequest("/installed"));
      } catch {
        // The cards simply keep showing what they know.
      }
    })();
  }, [pending]);
}

function MineTab({ context }: { context: ShellContext }) {
  const texts = useTexts();
  const { t, language } = texts;
  const { data, busy, runAction, reportError } = context;
  const reply = data.installed as InstalledReply | undefined;
  const models = installedModelsOf(reply);
  const engines = installedEnginesOf(reply);
  const defaultModel = (data.status as { default_model?: string | null } | undefined)?.default_model ?? reply?.default_model ?? null;
  const [removing, setRemoving] = useState<Component | null>(null);
  const [configuring, setConfiguring] = useState<{ model: Component; profile: Profile; noGpu: boolean } | null>(null);

  const configure = (model: Component) =>
    runAction(async () => {
      // The machine's hardware says whether there is a GPU to place layers on; unknown when it cannot be read.
      const [read, hardware] = await Promise.all([
        consoleApiRequest<{ profile: Profile }>(`/models/${encodeURIComponent(model.id)}/profile`),
        consoleApiRequest<Hardware>("/hardware").catch(() => undefined),
      ]);
      setConfiguring({ model, profile: read.profile, noGpu: foundNoGpu(hardware) });
    });
  const threadsText = ({ count, automatic }: ReturnType<typeof engineThreads>) => {
    if (count === null) return automatic ? t("cfg.threadsAutomatic") : "—";
    return automatic ? `${texts.number(count)} (${t("cfg.threadsAutomatic")})` : texts.number(count);
  };
  const followed = useFollowedJob(reportError);
  const [tested, setTested] = useState<string | null>(null);
  const test = (model: Component) =>
    runAction(async () => {
      setTested(model.id);
      await followed.submit(testJobBody("test", model.id, ""));
    });
  const makeDefault = (model: Component) =>
    runAction(async () => {
      const settings = await consoleApiRequest<Record<string, unknown>>("/settings");
      await consoleApiRequest("/settings", "PUT", { ...settings, default_model: model.id });
    });

  return (
    <>
      <header className="section-head">
        <h2>{t("mc.libraryTitle")}</h2>
        <p className="help">{t("mc.libraryDescription")}</p>
      </header>
      <InstallsInProgress context={context} first={models.length === 0} />
      {models.length === 0 ? (
        runningInstalls(operationsOf(data.operations)).length === 0 && <FirstModel context={context} />
      ) : (
        <div className="model-cards">
          {models.map((model) => {
            const profile = reply?.effective_profiles?.[model.id];
            const engine = engines.find((e) => e.id === profile?.engine);
            const isDefault = model.id === defaultModel;
            const startFailure = startFailureOf(reply, model.id);
            return (
              <article key={model.id} className="card model-card" data-model={model.id}>
                <p className="eyebrow">
                  {tierText(model.model_info?.tier) ?? t("model")} · {t("version")} {model.version ?? "—"}
                  {isDefault && <span className="badge default">{t("default")}</span>}
                </p>
                <h3>{displayName(model)}</h3>
                {filesText(model, language) && <p>{filesText(model, language)}</p>}
                <dl className="facts">
                  {/* What a request names as its "model", and what the model takes. */}
                  <dt>{t("mc.modelId")}</dt><dd><code>{model.id}</code></dd>
                  <dt>{t("mc.capabilities")}</dt><dd>{capabilitiesText(model, t) ?? "—"}</dd>
                  <dt>{t("backend")}</dt><dd>{backendText(profile)}</dd>
                  <dt>{t("mc.maximumContext")}</dt>
                  <dd>{contextLimit(model) === null ? "—" : texts.number(contextLimit(model)!)}</dd>
                  <dt>{t("threads")}</dt>
                  <dd>{threadsText(engineThreads(profile, reply))}</dd>
                </dl>
                <details>
                  <summary>{t("mc.engineDetails")}</summary>
                  <p>{engine ? `${engine.name ?? engine.id} ${engine.version ?? ""} · ${engine.platform ?? "—"} ${engine.architecture ?? ""}` : t("mc.engineMissing")}</p>
                </details>
                {startFailure && <StartFailureNote failure={startFailure} />}
                {tested === model.id && followed.status && (
                  <TestFeedback status={followed.status} error={followed.latest?.job?.error ?? null} result={followed.latest?.result}
                    helped={startFailure !== null} />
                )}
                {tested === model.id && followed.keyRequired && <ClientKeyRequired onOpenSecurity={context.openSecurity} />}
                {tested === model.id && followed.serverBusy && <p className="warning" role="status">{t("serverBusy")}</p>}
                {tested === model.id && <TestFailure failure={followed.failure} />}
                <div className="card-actions">
                  <button type="button" className="button" disabled={busy} onClick={() => configure(model)}>{t("configure")}</button>
                  <button type="button" className="button" disabled={busy} onClick={() => test(model)}>{t("test")}</button>
                  {!isDefault && (
                    <button type="button" className="button" disabled={busy} onClick={() => makeDefault(model)}>{t("default")}</button>
                  )}
                  <button type="button" className="button danger" disabled={busy} onClick={() => setRemoving(model)}>{t("remove")}</button>
                </div>
              </article>
            );
          })}
        </div>
      )}
      {models.length > 0 && context.catalogService === "missing" && (
        <p className="card catalog-missing" role="note">{t("mc.catalogNotConfigured")}</p>
      )}
      <details className="card engines">
        <summary>{t("mc.manageEngines")} ({texts.number(engines.length)})</summary>
        {engines.length === 0 && <p className="empty">{t("mc.noEngines")}</p>}
        {engines.map((engine) => {
          const inUse = engineInUse(reply, engine.id);
          return (
            <article key={engine.id} className="engine-card" data-engine={engine.id}>
              <h3>{engine.name ?? engine.id}</h3>
              <p>{engine.version ?? "—"} · {engine.backend || "—"} · {engine.platform ?? "—"} {engine.architecture ?? ""}</p>
              {inUse && <p className="note">{t("mc.engineInUse")}</p>}
              <button type="button" className="button danger" disabled={busy || inUse} onClick={() => setRemoving(engine)}>{t("remove")}</button>
            </article>
          );
        })}
      </details>
      {removing && (
        <RemoveDialog component={removing} onClose={() => setRemoving(null)} context={context} onFailure={reportError} />
      )}
      {configuring && (
        <ProfileDialog model={configuring.model} profile={configuring.profile} engines={engines} context={context} noGpu={configuring.noGpu}
          onClose={() => setConfiguring(null)} />
      )}
    </>
  );
}

function RemoveDialog({ component, onClose, context, onFailure }: {
  component: Component;
  onClose: () => void;
  context: ShellContext;
  onFailure: (failure: unknown) => void;
}) {
  const { t } = useTexts();
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirm = async () => {
    setPending(true);
    setError(null);
    try {
      await consoleApiRequest(`/installed/${encodeURIComponent(component.id)}`, "DELETE");
      onClose();
      void context.runAction(async () => {});
    } catch (failure) {
      if (failure instanceof ApiFailure && failure.status === 401) onClose();
      else setError(failureText(failure));
      onFailure(failure);
    } finally {
      setPending(false);
    }
  };
  return (
    <Dialog title={t("confirmRemove")} subtitle={displayName(component)} locked={pending} onClose={onClose} className="remove-dialog">
      {error && <p className="error-line" role="alert"><code>{error}</code></p>}
      <div className="dialog-actions">
        <button type="button" className="button" data-autofocus disabled={pending} onClick={onClose}>{t("cancel")}</button>
        <button type="button" className="button danger" disabled={pending} onClick={confirm}>{t("remove")}</button>
      </div>
    </Dialog>
  );
}

// What became of the card's test: its state as the queue names it, the model's answer, and why it failed.
// `helped`: the card already says what to do about the engine's start.
function TestFeedback({ status, error, result, helped }: { status: string; error: string | null; result: unknown; helped: boolean }) {
  const texts = useTexts();
  const key = jobStateKey(status);
  return (
    <div className="test-feedback" role="status">
      <p>
        {texts.t("test")}: <strong>{key ? texts.full(key) : status}</strong>
      </p>
      <TestAnswer result={result} />
      {status === "failed" && (
        <p className="note">
          {texts.t(failureExplanationKey(error))} {error && <code>{error}</code>}
        </p>
      )}
      {status === "failed" && !helped && <FailureHelp code={error} />}
    </div>
  );
}

// Why the model's engine did not start last time, in the engine's own lines.
function StartFailureNote({ failure }: { failure: StartFailure }) {
  const { t, language } = useTexts();
  return (
    <div className="start-failure" role="status">
      <p className="warning">
        {failure.code === "ENGINE_PROCESS_NOT_ENDING"
          ? t("queue.error.engine_process_not_ending")
          : t("mc.startFailed", { time: timeText(failure.failed_at, language) ?? "—" })}{" "}
        <code>{failure.code}</code>
      </p>
      <EngineOutput output={failure.output} />
      <EngineProcess process={failure.process} />
      <FailureHelp code={failure.code} output={failure.output} />
    </div>
  );
}
