import { Suspense, lazy } from "react";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import { WebSiteLink } from "../frame/WebSiteLink";
import icon from "../assets/128x128.png";
import logo from "../assets/tavrin-logo.webp";

// Fetched only when the licences tab is first shown.
const ThirdPartyLicenses = lazy(() => import("../about/ThirdPartyLicenses"));

export function AboutScreen({ context }: { context: ShellContext }) {
  const { t } = useTexts();
  const { view, show, data } = context;
  const version = typeof data.status?.version === "string" ? data.status.version : null;
  const tab = (aboutTab: "presentation" | "licenses", label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={view.aboutTab === aboutTab}
      className={`tab${view.aboutTab === aboutTab ? " selected" : ""}`}
      onClick={() => show({ ...view, aboutTab })}
    >
      {label}
    </button>
  );
  return (
    <section className="screen about">
      <div role="tablist" className="tabs">
        {tab("presentation", t("aboutPresentation"))}
        {tab("licenses", t("thirdPartyLicenses"))}
      </div>
      {view.aboutTab === "presentation" ? (
        <div className="card about-presentation">
          <img src={icon} alt="Tavrin AI Server" width={128} height={128} />
          <h2>Tavrin AI Server</h2>
          <p>
            {t("version")} <span className="value">{version ?? t("loading")}</span>
          </p>
          <p>{t("aboutDescription")}</p>
          <div className="publisher">
            <img src={logo} alt="Tavrin Software" className="maker-logo" />
            <p>
              {t("publisher")} <strong>Tavrin Software</strong>
            </p>
            <WebSiteLink />
            {__TAVRIN_CONTACT__ && <a href={`mailto:${__TAVRIN_CONTACT__}`}>{t("contact")}</a>}
          </div>
        </div>
      ) : (
        <div className="card">
          <h2>{t("thirdPartyLicenses")}</h2>
          <p>{t("thirdPartyDescription")}</p>
          <Suspense fallback={<p role="status">{t("loading")}</p>}>
            <ThirdPartyLicenses />
          </Suspense>
        </div>
      )}
    </section>
  );
}
