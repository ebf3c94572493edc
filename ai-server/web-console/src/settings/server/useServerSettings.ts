// The server settings' base and draft, kept by the settings page so that every
// tab can reach them: the server tab edits them, other tabs that save the
// settings record merge their result in.
import { useCallback, useEffect, useRef, useState } from "react";
import { consoleApiRequest } from "../../frame/api";
import { useDraftGuard } from "../../frame/DraftGuard";
import type { ShellContext } from "../../frame/Shell";
import { useTexts } from "../../frame/texts";
import type { NetworkReview } from "../review/useNetworkReview";
import { isDirty, mergeSavedElsewhere, needsNetworkReview, type Settings } from "./serverSettings";

export interface ServerSettingsModel {
  base: Settings | null;
  draft: Settings | null;
  dirty: boolean;
  saving: boolean;
  edit: (changes: Settings) => void;
  /** The draft becomes the base again. */
  discard: () => void;
  /** Saves the draft (after the network review when the port or access changed); true on success. */
  save: () => Promise<boolean>;
  /** Settings another tab saved: merged into the draft without losing its edits. */
  applySavedElsewhere: (settings: Settings) => void;
}

interface Drafts {
  base: Settings | null;
  draft: Settings | null;
}

export function useServerSettings(context: ShellContext, review: NetworkReview): ServerSettingsModel {
  const guard = useDraftGuard();
  const texts = useTexts();
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const [drafts, setDraftsState] = useState<Drafts>({ base: null, draft: null });
  const [saving, setSaving] = useState(false);
  const current = useRef(drafts);
  const savingRef = useRef(false);
  const contextRef = useRef(context);
  contextRef.current = context;
  const setDrafts = useCallback((next: Drafts) => {
    current.current = next;
    setDraftsState(next);
  }, []);

  // Every settings reply of the refresh loop, unless the draft holds edits.
  const reply = context.data.settings;
  useEffect(() => {
    if (!reply || isDirty(current.current.draft, current.current.base)) return;
    setDrafts({ base: reply, draft: reply });
  }, [reply, setDrafts]);

  const discard = useCallback(() => setDrafts({ base: current.current.base, draft: current.current.base }), [setDrafts]);

  const save = useCallback(async (): Promise<boolean> => {
    const { base, draft } = current.current;
    if (savingRef.current || !base || !draft) return false;
    savingRef.current = true;
    setSaving(true);
    try {
      if (needsNetworkReview(draft, base) && !(await review({ settings: draft }))) return false;
      const answer = await consoleApiRequest<{ settings: Settings }>("/settings", "PUT", draft);
      setDrafts({ base: answer.settings, draft: answer.settings });
      contextRef.current.replaceData("settings", answer.settings);
      contextRef.current.notify(textsRef.current.t("saved"));
      return true;
    } catch (failure) {
      contextRef.current.reportError(failure);
      return false;
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  }, [review, setDrafts]);

  const applySavedElsewhere = useCallback(
    (settings: Settings) => {
      const { base, draft } = current.current;
      setDrafts({ base: settings, draft: base && draft ? mergeSavedElsewhere(base, draft, settings) : settings });
      const { data, replaceData } = contextRef.current;
      replaceData("settings", settings);
      replaceData("security", { ...data.security, require_client_keys: settings.require_client_keys });
    },
    [setDrafts],
  );

  const edit = useCallback(
    (changes: Settings) => {
      const { base, draft } = current.current;
      if (draft) setDrafts({ base, draft: { ...draft, ...changes } });
    },
    [setDrafts],
  );

  const dirty = isDirty(drafts.draft, drafts.base);
  useEffect(() => {
    guard.register("server", { dirty, discard, save });
  }, [guard, dirty, discard, save]);
  useEffect(() => () => guard.clear("server"), [guard]);

  return { ...drafts, dirty, saving, edit, discard, save, applySavedElsewhere };
}
