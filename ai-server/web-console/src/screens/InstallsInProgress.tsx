import { useState } from "react";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import { modelOffers, operationsOf, progressFigures, progressStateKey, type Offer } from "./catalog";
import { DownloadDialog } from "./DownloadDialog";
import { DownloadNotes } from "./DownloadNotes";
import { installsUnderWay, waitsItsTurn } from "./installs";
import { installedModelsOf, sizeText, type InstalledReply } from "./models";

/**
 * The installations the server runs or will go on with, and those a stop of the server left for
 * a Retry, each with its progress, what it waits for, and the way to follow it in the catalog's
 * dialog; nothing while there is none. `first`: no model is installed yet, which the section
 * says, in place of asking for a first model that is already on its way.
 */
export function InstallsInProgress({ context, first }: { context: ShellContext; first: boolean }) {
  const texts = useTexts();
  const { t, language } = texts;
  const [opened, setOpened] = useState<Offer | null>(null);
  const operations = operationsOf(context.data.operations);
  const installs = installsUnderWay(operations, installedModelsOf(context.data.installed as InstalledReply | undefined));
  const offers = modelOffers(context.data.catalog);
  const offerOf = (id: string): Offer => offers.find((o) => o.id === id) ?? { id };
  return (
    <>
      {installs.length > 0 && (
        <section className="card installs" aria-labelledby="installs-title">
          <h2 id="installs-title">{t("mc.downloadsInProgress")}</h2>
          {first && installs.some((i) => i.status === "running") && <p className="help">{t("mc.firstModelComing")}</p>}
          <ul>
            {installs.map((install) => {
              const offer = offerOf(install.target!);
              const figures = progressFigures(install.bytes, install.total);
              return (
                <li key={install.id} data-install={install.target}>
                  <strong>{offer.model_info?.model_id || offer.name || offer.id}</strong>
                  <span className="progress-state">{t(waitsItsTurn(install, operations) ? "mc.waitingTurn" : progressStateKey(install))}</span>
                  <progress max={figures.max} value={figures.value} aria-label={t("progress")} />
                  <span>{sizeText(install.bytes, language)} / {sizeText(install.total, language)} · {texts.number(figures.percent, 1)} %</span>
                  <button type="button" className="button" onClick={() => setOpened(offer)}>{t("mc.follow")}</button>
                  <DownloadNotes operation={install} ended />
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {opened && <DownloadDialog offer={opened} context={context} onClose={() => setOpened(null)} />}
    </>
  );
}
