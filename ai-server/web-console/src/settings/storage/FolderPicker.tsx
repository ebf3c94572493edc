import { useEffect, useRef, useState } from "react";
import { Folder as FolderIcon, HardDrive } from "lucide-react";
import { Modal } from "../../frame/Dialog";
import { ExplainedError } from "../../frame/ExplainedError";
import { useTexts } from "../../frame/texts";
import {
  createFolder, currentRootPath, FolderBrowser, folderErrorKey, folderNameValid, serverRequest as request, type Folder, type FolderListing,
} from "./folders";

export function FolderPicker({ initialPath, onChoose, onClose }: {
  initialPath: string;
  onChoose: (path: string) => void;
  onClose: () => void;
}) {
  const { t } = useTexts();
  const browser = useRef<FolderBrowser | null>(null);
  browser.current ??= new FolderBrowser(request);
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [field, setField] = useState(initialPath);
  const [error, setError] = useState<string | null>(null);
  const [browsing, setBrowsing] = useState(false);
  const [creating, setCreating] = useState(false);
  const [newForm, setNewForm] = useState(false);
  const [name, setName] = useState("");
  const [created, setCreated] = useState<string | null>(null);

  const browse = async (path: string | null) => {
    setBrowsing(true);
    setError(null);
    const outcome = await browser.current!.browse(path);
    if (outcome.kind === "stale") return;
    setBrowsing(false);
    if (outcome.kind === "failure") {
      setError(outcome.code);
      return;
    }
    setListing(outcome.listing);
    setField(outcome.listing.current?.path ?? "");
  };

  useEffect(() => {
    void browse(initialPath.trim() ? initialPath : null);
    const owned = browser.current!;
    return () => owned.close();
    // Opened once at the draft path; later browses come from the administrator.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const current = listing?.current ?? null;
  const atVolumes = listing !== null && !current;
  const entries: Folder[] = (atVolumes ? listing?.roots : listing?.folders) ?? [];
  const markedRoot = current ? currentRootPath(listing?.roots, current.path) : null;

  const close = () => {
    if (!creating) onClose();
  };
  // Escape closes an open new-folder form first, and the picker otherwise.
  const escape = creating ? null : () => (newForm ? setNewForm(false) : onClose());

  const create = async () => {
    if (creating || !current || !folderNameValid(name) || error) return;
    setCreating(true);
    const outcome = await createFolder(request, current.path, name);
    setCreating(false);
    if (outcome.kind === "failure") {
      setError(outcome.code);
      return;
    }
    setNewForm(false);
    setName("");
    setCreated(outcome.path);
    await browse(outcome.path);
  };

  return (
    <Modal labelledBy="folder-picker-title" className="folder-picker" busy={creating} onEscape={escape}>
      <h2 id="folder-picker-title">{t("folder.title")}</h2>
      {listing && (
        <p className="note">
          {t("folder.server")}: {listing.server ?? "—"} · {listing.platform ?? "—"}
        </p>
      )}
      <div className="picker-toolbar">
        <button type="button" className="button" disabled={!listing?.parent || creating}
          onClick={() => listing?.parent && void browse(listing.parent)}>
          {t("folder.parent")}
        </button>
        <nav className="breadcrumbs" aria-label={t("folder.ancestors")}>
          <button type="button" className="link-button" disabled={creating} onClick={() => void browse(null)}>
            {t("folder.volumes")}
          </button>
          {(listing?.ancestors ?? []).map((ancestor) => (
            <button key={ancestor.path} type="button" className="link-button" disabled={creating} onClick={() => void browse(ancestor.path)}>
              {ancestor.name || ancestor.path}
            </button>
          ))}
        </nav>
        <button type="button" className="button" disabled={atVolumes || !current || browsing || creating || error !== null}
          onClick={() => { setNewForm(true); setCreated(null); }}>
          {t("folder.new")}
        </button>
      </div>
      <div className="picker-body">
        <ul className="picker-roots" aria-label={t("folder.volumes")}>
          {(listing?.roots ?? []).map((root) => (
            <li key={root.path}>
              <button type="button" className={`link-button${root.path === markedRoot ? " selected" : ""}`}
                aria-current={root.path === markedRoot ? "location" : undefined} disabled={creating} onClick={() => void browse(root.path)}>
                <HardDrive size={14} aria-hidden /> {rootLabel(root)}
                {rootLabel(root) !== root.path && <span className="note"> {root.path}</span>}
              </button>
            </li>
          ))}
        </ul>
        <div className="picker-main">
          <h3>{t("folder.folders")}</h3>
          {listing && entries.length === 0 && <p className="empty">{t("folder.empty")}</p>}
          <ul className="picker-folders">
            {entries.map((folder) => (
              <li key={folder.path}>
                <button type="button" className="link-button" disabled={creating} onClick={() => void browse(folder.path)}>
                  <FolderIcon size={14} aria-hidden /> {folder.name || folder.path}
                </button>
                <span className="note">{t("folder.writeUnknown")}</span>
              </li>
            ))}
          </ul>
          {(listing?.truncated === true || listing?.roots_truncated === true) && <p className="note">{t("folder.truncated")}</p>}
        </div>
      </div>
      {newForm && (
        <form className="settings-form" onSubmit={(event) => { event.preventDefault(); void create(); }}>
          <label>
            <span>{t("folder.name")}</span>
            <input required maxLength={255} value={name} disabled={creating} autoFocus onChange={(event) => setName(event.target.value)} />
          </label>
          <p className="help">{t("folder.createHelp")}</p>
          <div className="form-actions">
            <button type="button" className="button" disabled={creating} onClick={() => setNewForm(false)}>
              {t("cancel")}
            </button>
            <button type="submit" className="button primary" disabled={creating || !folderNameValid(name) || error !== null}>
              {t("create")}
            </button>
          </div>
        </form>
      )}
      {error && <ExplainedError explanationKey={folderErrorKey(error)} code={error} />}
      <form className="picker-path" onSubmit={(event) => { event.preventDefault(); if (!creating) void browse(field.trim() ? field : null); }}>
        <label>
          <span>{t("folder.path")}</span>
          <input value={field} disabled={creating} onChange={(event) => setField(event.target.value)} />
        </label>
        <button type="submit" className="button" disabled={creating}>
          {t("folder.open")}
        </button>
      </form>
      <p className="note">{t("folder.writeUnknown")}</p>
      <p className="note">{t("folder.serviceIdentity")}</p>
      <p className="note">{t("folder.choiceHelp")}</p>
      {created && (
        <p className="notice" role="status">
          {t("folder.createdNotice")}: <code>{created}</code>
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" className="button" disabled={creating} onClick={close}>
          {t("cancel")}
        </button>
        <button type="button" className="button primary" disabled={current?.can_select !== true || error !== null || browsing || creating}
          onClick={() => current && onChoose(current.path)}>
          {t("folder.choose")}
        </button>
      </div>
    </Modal>
  );
}

/** A volume's name; its path follows only when the name is not the path itself ("/" for the root). */
function rootLabel(root: Folder): string {
  return root.volume?.display_name || root.name || root.path;
}
