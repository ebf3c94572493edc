import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { Modal } from "./Dialog";
import { DraftRegistry, type DraftSource } from "./draftGuard";
import { useTexts } from "./texts";

export interface DraftGuard {
  register: (name: string, source: DraftSource) => void;
  clear: (name: string) => void;
  leave: (continuation: () => void) => void;
  dirtyCount: () => number;
}

const DraftGuardContext = createContext<DraftGuard | null>(null);

export function useDraftGuard(): DraftGuard {
  const guard = useContext(DraftGuardContext);
  if (!guard) throw new Error("useDraftGuard outside DraftGuardProvider");
  return guard;
}

export function DraftGuardProvider({ children }: { children: React.ReactNode }) {
  const { t } = useTexts();
  const registry = useRef(new DraftRegistry()).current;
  const [pending, setPending] = useState<(() => void) | null>(null);
  const [busy, setBusy] = useState(false);

  const leave = useCallback(
    (continuation: () => void) => {
      if (registry.dirtyCount() === 0) continuation();
      else setPending(() => continuation);
    },
    [registry],
  );

  useEffect(() => {
    const ask = (event: BeforeUnloadEvent) => {
      if (registry.dirtyCount() === 0) return;
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [registry]);

  const guard = useMemo<DraftGuard>(
    () => ({
      register: (name, source) => registry.register(name, source),
      clear: (name) => registry.clear(name),
      leave,
      dirtyCount: () => registry.dirtyCount(),
    }),
    [registry, leave],
  );

  const discardAndLeave = () => {
    const continuation = pending;
    registry.discardAll();
    setPending(null);
    continuation?.();
  };

  const saveAndLeave = async () => {
    setBusy(true);
    const saved = await registry.saveAndEmpty();
    setBusy(false);
    if (!saved) return;
    const continuation = pending;
    setPending(null);
    continuation?.();
  };

  return (
    <DraftGuardContext.Provider value={guard}>
      {children}
      {pending && (
        <Modal role="alertdialog" labelledBy="unsaved-title" busy={busy} onEscape={busy ? null : () => setPending(null)}>
          <h2 id="unsaved-title">{t("settings.unsavedTitle")}</h2>
          <p>{t("settings.unsavedHelp")}</p>
          <div className="dialog-actions">
            <button type="button" className="button" data-autofocus disabled={busy} onClick={() => setPending(null)}>
              {t("settings.stay")}
            </button>
            <button type="button" className="button danger" disabled={busy} onClick={discardAndLeave}>
              {t("settings.discardLeave")}
            </button>
            {registry.savable() && (
              <button type="button" className="button primary" disabled={busy} onClick={saveAndLeave}>
                {t("settings.saveLeave")}
              </button>
            )}
          </div>
        </Modal>
      )}
    </DraftGuardContext.Provider>
  );
}
