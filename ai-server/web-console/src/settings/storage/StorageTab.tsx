import { useEffect, useRef, useState } from "react";
import { FolderOpen } from "lucide-react";
import { ApiFailure, consoleApiRequest, failureText, type RefusedEntry } from "../../frame/api";
import { useDraftGuard } from "../../frame/DraftGuard";
import { Modal } from "../../frame/Dialog";
import { ExplainedError } from "../../frame/ExplainedError";
import { useTexts } from "../../frame/texts";
import { FolderPicker } from "./FolderPicker";
import {
  followRoot, isUnfinished, operationTextKey, refusedEntryText, retainedLocations, saveDisabled, shownStorageOperation,
  sizeText, storageBusy, storageErrorKey, type ComponentStorage, type Operation, type PathDraft, type StoragePlan,
} from "./storage";
import type { SettingsTabProps } from "../tab";
import "../settings-forms.css";

export function StorageTab({ context }: SettingsTabProps) {
  const { t, language } = useTexts();
  const guard = useDraftGuard();
  const record = context.data.componentStorage as ComponentStorage | undefined;
  const operations = (context.data.operations?.data ?? []) as Operation[];
  const newest = shownStorageOperation(operations);
  // A finished operation is said until the next call: its result does not stand beside a new preview's.
  const [settled, setSettled] = useState<string | null>(null);
  const operation = newest && newest.id === settled ? null : newest;
  const [path, setPath] = useState<PathDraft | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [entry, setEntry] = useState<RefusedEntry | null>(null);
  const [plan, setPlan] = useState<StoragePlan | null>(null);
  const [picking, setPicking] = useState(false);
  const seenRevision = useRef<unknown>(undefined);

  useEffect(() => {
    if (typeof record?.root !== "string" || record.revision === seenRevision.current) return;
    seenRevision.current = record.revision;
    const root = record.root;
    setPath((current) => followRoot(current, root));
  }, [record?.revision, record?.root]);

  const draft = path?.draft ?? "";
  const dirty = path !== null && path.draft !== path.base;
  const discard = () => {
    setPath((current) => (current ? { ...current, draft: current.base } : current));
    setPlan(null);
    setError(null);
  };
  useEffect(() => {
    guard.register("storage", { dirty, discard });
  });
  useEffect(() => () => guard.clear("storage"), [guard]);

  const busy = storageBusy(running, operation, record);
  const retained = typeof record?.root === "string" ? retainedLocations(record.root, record.locations) : [];

  // Each call's refusal stays on the tab, with the entry on disk it names; the data is refreshed afterwards either way.
  const call = async (action: () => Promise<void>) => {
    if (operation && !isUnfinished(operation)) setSettled(operation.id);
    setRunning(true);
    setError(null);
    setEntry(null);
    try {
      await action();
    } catch (failure) {
      setEntry(failure instanceof ApiFailure ? failure.entry : null);
      setError(failureText(failure));
    } finally {
      setRunning(false);
    }
    await context.refresh(false).catch(context.reportError);
  };

  const apply = (chosen: StoragePlan, moveExisting: boolean) =>
    call(async () => {
      await consoleApiRequest("/component-storage", "PUT", {
        root: chosen.root,
        revision: chosen.revision,
        plan_token: chosen.plan_token,
        move_existing: moveExisting,
      });
      setPlan(null);
    });

  const save = () =>
    call(async () => {
      const preview = await consoleApiRequest<StoragePlan>("/component-storage/preview", "POST", { root: draft });
      if (preview.components !== 0) {
        setPlan(preview);
        return;
      }
      await consoleApiRequest("/component-storage", "PUT", {
        root: preview.root,
        revision: preview.revision,
        plan_token: preview.plan_token,
        move_existing: false,
      });
    });
  const explained = (code: string) => {
    const named = refusedEntryText(code, entry);
    return <ExplainedError explanationKey={named?.key ?? storageErrorKey(code)} values={named?.values} code={code} />;
  };

  return (
    <section className="screen card storage-settings">
      <h2>{t("storage.title")}</h2>
      <p className="help">{t("storage.help")}</p>
      {record?.recovery_pending === true && (
        <div className="warning" role="alert">
          <p>{t("storage.errorRecovery")}</p>
          <button type="button" className="button" disabled={running}
            onClick={() => call(async () => void (await consoleApiRequest("/component-storage/recover", "POST")))}>
            {t("retry")}
          </button>
        </div>
      )}
      <form className="settings-form" onSubmit={(event) => { event.preventDefault(); if (!saveDisabled(busy, record, draft)) void save(); }}>
        <label>
          <span>{t("storage.path")}</span>
          <span className="field-row">
            <input required value={draft} disabled={!path}
              onChange={(event) => { const value = event.target.value; setPath((current) => (current ? { ...current, draft: value } : current)); }} />
            <button type="button" className="button" onClick={() => setPicking(true)}>
              <FolderOpen size={16} aria-hidden /> {t("folder.browse")}
            </button>
          </span>
        </label>
        {!plan && error && explained(error)}
        <div className="form-actions">
          <button type="button" className="button" onClick={() => { discard(); }}>
            {t("cancel")}
          </button>
          <button type="submit" className="button primary" disabled={saveDisabled(busy, record, draft)}>
            {t("save")}
          </button>
        </div>
      </form>
      {retained.length > 0 && (
        <details className="retained">
          <summary>{t("storage.historical")}</summary>
          <ul>
            {retained.map((location) => (
              <li key={location.id}>
                <strong>{location.name || location.id}</strong> <code>{location.directory}</code>
              </li>
            ))}
          </ul>
        </details>
      )}
      {operation && (
        <OperationBlock operation={operation} language={language}
          onCancel={() => call(async () => void (await consoleApiRequest(`/operations/${encodeURIComponent(operation.id)}`, "DELETE")))} />
      )}
      {plan && (
        <Modal labelledBy="storage-plan-title" busy={running} onEscape={running ? null : () => { setPlan(null); setError(null); }}>
          <h2 id="storage-plan-title">{t("storage.confirm")}</h2>
          <p>{t("storage.confirmHelp")}</p>
          <p><code>{plan.root}</code></p>
          <dl className="facts">
            <dt>{t("storage.volume")}</dt><dd>{sizeText(plan.bytes, language)}</dd>
            <dt>{t("storage.available")}</dt><dd>{sizeText(plan.available_bytes, language)}</dd>
          </dl>
          {plan.can_move === false && <p className="warning">{t("storage.errorSpace")}</p>}
          {error && explained(error)}
          <div className="dialog-actions">
            <button type="button" className="button" data-autofocus disabled={running} onClick={() => { setPlan(null); setError(null); }}>
              {t("cancel")}
            </button>
            <button type="button" className="button" disabled={running} onClick={() => apply(plan, false)}>
              {t("storage.keep")}
            </button>
            <button type="button" className="button primary" disabled={running || plan.can_move === false} onClick={() => apply(plan, true)}>
              {t("storage.move")}
            </button>
          </div>
        </Modal>
      )}
      {picking && (
        <FolderPicker initialPath={draft}
          onClose={() => setPicking(false)}
          onChoose={(chosen) => {
            setPath((current) => (current ? { ...current, draft: chosen } : { base: "", draft: chosen }));
            setPlan(null);
            setError(null);
            setPicking(false);
          }} />
      )}
    </section>
  );
}

function OperationBlock({ operation, language, onCancel }: { operation: Operation; language: string; onCancel: () => void }) {
  const { t } = useTexts();
  const unfinished = isUnfinished(operation);
  const cleanupPending = operation.result?.cleanup_pending === true;
  return (
    <div className="operation" role="status">
      <p>{t(operationTextKey(operation))}</p>
      {unfinished && (
        <>
          <progress max={Math.max(1, operation.total ?? 0)} value={operation.bytes ?? 0} />
          <p className="note">
            {sizeText(operation.bytes, language)} / {sizeText(operation.total, language)}
          </p>
          <button type="button" className="button" disabled={operation.phase === "switching"} onClick={onCancel}>
            {t("cancel")}
          </button>
        </>
      )}
      {operation.error && <ExplainedError explanationKey={storageErrorKey(operation.error)} code={operation.error} />}
      {cleanupPending && <p className="warning">{t("storage.errorRecovery")}</p>}
    </div>
  );
}
