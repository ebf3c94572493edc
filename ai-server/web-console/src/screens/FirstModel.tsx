import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";

/** The next step toward a first model: the catalog when this build has one, else the plain truth. */
export function FirstModel({ context }: { context: ShellContext }) {
  const { t } = useTexts();
  const { catalogService, show, view } = context;
  if (catalogService === "missing")
    return (
      <div className="card empty first-model" role="note">
        <p>{t("mc.noInstalledNoCatalog")}</p>
      </div>
    );
  return (
    <div className="card empty first-model">
      <p>{t(catalogService === "present" ? "mc.noInstalled" : "noModel")}</p>
      {catalogService === "present" && (
        <button type="button" className="button primary" onClick={() => show({ ...view, page: "models", modelsTab: "catalog" })}>
          {t("mc.browse")}
        </button>
      )}
    </div>
  );
}
