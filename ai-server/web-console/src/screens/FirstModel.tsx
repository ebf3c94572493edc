import { BreakableCommand } from "../frame/BreakablePath";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import { useDataRoot } from "./FailureHelp";

/** Where a model of one's own comes from, in a build without a catalog service: the script's places, this
 * server's data directory, the restart, and the README. */
function OwnModelSteps() {
  const { t } = useTexts();
  const root = useDataRoot();
  return (
    <div className="card empty first-model" role="note">
      <p>{t("mc.noInstalledNoCatalog")}</p>
      <ul>
        <li>{t("mc.ownModelCheckout")} <code><BreakableCommand text="scripts/add-model.sh" /></code></li>
        <li>
          {t("mc.ownModelPackage")} <code><BreakableCommand text="runuser -u tavrin-ai-server -- /opt/tavrin-ai-server/add-model.sh" /></code>
        </li>
        {root && (
          <li>
            {t("mc.ownModelDataDir")} <code><BreakableCommand text={`--data-dir ${root}`} /></code>
          </li>
        )}
      </ul>
      <p>{t("mc.ownModelRestart")}</p>
      <p>{t("mc.ownModelReadme")}</p>
    </div>
  );
}

/** The next step toward a first model: the catalog when this build has one, else the plain truth. */
export function FirstModel({ context }: { context: ShellContext }) {
  const { t } = useTexts();
  const { catalogService, show, view } = context;
  if (catalogService === "missing") return <OwnModelSteps />;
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
