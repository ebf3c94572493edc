import { useState, type FormEvent } from "react";
import { Check } from "lucide-react";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import {
  adviceHeading, adviceTextKey, allOffers, catalogFailureKey, engineState, hubDownloads, isHubFailure, isRepositoryId,
  lastFailureKey, listingOf, lowRam, maxAddedRepositories, modelClasses, modelOffers, notOfferedOf, offerButton, offerClass, offersOfFilter,
  operationsOf, qualificationDetails, shownFilter, unavailableKey, type ClassId, type Offer, type Recommendation,
} from "./catalog";
import { dateTimeText } from "../frame/dates";
import { DownloadDialog } from "./DownloadDialog";
import { installedModelsOf, installedEnginesOf, sizeText, type InstalledReply } from "./models";
import { gibAmount } from "./resourceChart";

const capabilityNames = ["text", "vision", "tools", "json_schema"];

// Each change of the added repositories refreshes the catalog through the server.
const withoutRepository = (context: ShellContext, id: string) => {
  const listing = listingOf(context.data.catalog);
  void context.refreshCatalog({ repositories: listing.repositories.filter((r) => r !== id) });
};

/**
 * Where the public catalog's offers come from: the hub's search, and the
 * repositories the administrator adds, up to the limit; the hub's list when
 * it could not be read and the last one stands; the engine's release list
 * when it failed, and when it is asked again.
 */
function CatalogSourcePanel({ context }: { context: ShellContext }) {
  const { t, language } = useTexts();
  const listing = listingOf(context.data.catalog);
  const [search, setSearch] = useState(listing.search ?? "");
  const [repository, setRepository] = useState("");
  const [invalid, setInvalid] = useState(false);
  const engine = engineState(listing, allOffers(context.data.catalog));
  const engineRetry = engine?.retryAt ? dateTimeText(engine.retryAt, language) : null;
  const full = listing.repositories.length >= maxAddedRepositories;
  const hubList = listing.hubList;
  const hubListRetry = hubList?.retryAt ? dateTimeText(hubList.retryAt, language) : null;

  const refreshWith = (body: Record<string, unknown>) => context.refreshCatalog(body);
  const searchFor = (text: string) => (event?: FormEvent) => {
    event?.preventDefault();
    setSearch(text);
    void refreshWith({ search: text.trim() });
  };
  const add = (event: FormEvent) => {
    event.preventDefault();
    const id = repository.trim();
    if (!isRepositoryId(id)) return setInvalid(true);
    setInvalid(false);
    setRepository("");
    if (!listing.repositories.includes(id)) void refreshWith({ repositories: [...listing.repositories, id] });
  };

  const hubFailure = isHubFailure(context.catalogError) ? context.catalogError : null;
  // While the first list loads the added repositories are unknown: a change then would replace them.
  const unknown = context.data.catalog === undefined && context.catalogError === null;
  return (
    <section className="card catalog-source">
      <p className="help">{t("mc.hubSource")}</p>
      {hubFailure && (
        <p className="warning" role="alert">
          {t(catalogFailureKey(hubFailure) ?? "mc.hubRefused")} <code>{hubFailure}</code>
        </p>
      )}
      {!hubFailure && hubList && (
        <p className="warning hub-list-kept" role="note">
          {t("mc.hubListKept")} {t(catalogFailureKey(hubList.code) ?? "mc.hubRefused")} <code>{hubList.code}</code>
          {hubListRetry && <> {t("mc.nextAttempt", { time: hubListRetry })}</>}
        </p>
      )}
      <form className="form inline-form" role="search" onSubmit={searchFor(search)}>
        <label>
          <span>{t("mc.searchLabel")}</span>
          <input type="search" name="search" value={search} maxLength={100} placeholder={t("mc.searchPlaceholder")}
            onChange={(e) => setSearch(e.target.value)} />
        </label>
        <div className="form-actions">
          <button type="submit" className="button" disabled={context.busy || unknown}>{t("mc.searchButton")}</button>
          {listing.search && (
            <button type="button" className="button" disabled={context.busy} onClick={() => searchFor("")()}>{t("mc.searchClear")}</button>
          )}
        </div>
      </form>
      {listing.search && <p>{t("mc.searchShowing", { text: listing.search })}</p>}
      <form className="form inline-form" onSubmit={add}>
        <label>
          <span>{t("mc.repositoryLabel")}</span>
          <input type="text" name="repository" value={repository} placeholder="owner/name" spellCheck={false} autoComplete="off"
            aria-invalid={invalid} onChange={(e) => setRepository(e.target.value)} />
        </label>
        <div className="form-actions">
          <button type="submit" className="button" disabled={context.busy || full || unknown}>{t("mc.addRepository")}</button>
        </div>
      </form>
      <p className="help">{t("mc.repositoryHelp")}</p>
      {full && <p className="note repository-limit" role="note">{t("mc.repositoryLimit")}</p>}
      {invalid && <p className="warning" role="alert">{t("mc.repositoryInvalid")}</p>}
      {listing.repositories.length > 0 && (
        <>
          <h3>{t("mc.addedRepositories")}</h3>
          <ul className="added-repositories">
            {listing.repositories.map((id) => (
              <li key={id}>
                <code>{id}</code>
                <button type="button" className="button" disabled={context.busy} onClick={() => withoutRepository(context, id)}>
                  {t("mc.removeRepository")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {engine && (
        <p className="warning engine-state" role="note">
          {t(engine.key)}
          {engineRetry && <> {t("mc.nextAttempt", { time: engineRetry })}</>} {t(engine.meanwhileKey)}
        </p>
      )}
    </section>
  );
}

/**
 * The repositories that gave no offer, after the offers: each with why (and
 * what said so), when it is asked again where the hub named a wait, and a
 * way to remove it where the administrator added it.
 */
function NotOfferedPanel({ context }: { context: ShellContext }) {
  const { t, language } = useTexts();
  const notOffered = notOfferedOf(listingOf(context.data.catalog));
  if (notOffered.length === 0) return null;
  return (
    <section className="card not-offered">
      <h3>{t("mc.notOffered")}</h3>
      <ul className="not-offered-repositories">
        {notOffered.map((u) => {
          const retry = u.retryAt ? dateTimeText(u.retryAt, language) : null;
          return (
            <li key={u.repository} data-repository={u.repository}>
              <code>{u.repository}</code>
              <span className="warning">
                {t(unavailableKey(u.code))}
                {retry && <> {t("mc.nextAttempt", { time: retry })}</>}
              </span>
              <span className="reason">
                <code>{u.code}</code>
                {u.detail && <> · <code>{u.detail}</code></>}
              </span>
              {u.added && (
                <button type="button" className="button" disabled={context.busy} onClick={() => withoutRepository(context, u.repository)}>
                  {t("mc.removeRepository")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// The source of the last list this browser was given, so that what belongs to the public sources stays
// while the next one loads.
const sourceKey = "tavrin-catalog-source";

function publicListing(catalog: Record<string, unknown> | undefined, loading: boolean): boolean {
  const source = listingOf(catalog).source;
  try {
    if (catalog !== undefined && source) localStorage.setItem(sourceKey, source);
    return source === "public" || (catalog === undefined && loading && localStorage.getItem(sourceKey) === "public");
  } catch {
    return source === "public";
  }
}

export function CatalogTab({ context }: { context: ShellContext }) {
  const texts = useTexts();
  const { t, language } = texts;
  const { data } = context;
  const hardware = data.hardware as { host?: string; memory_bytes?: number; model_recommendation?: Recommendation } | undefined;
  const recommendation = hardware?.model_recommendation;
  const offers = modelOffers(data.catalog);
  const [chosen, setChosen] = useState<ClassId | "all" | null>(null);
  const [opened, setOpened] = useState<Offer | null>(null);
  const filter = shownFilter(chosen, recommendation?.tier, offers);
  const shown = offersOfFilter(offers, filter);
  const heading = adviceHeading(recommendation, hardware !== undefined);
  const installedReply = data.installed as InstalledReply | undefined;
  const installed = [...installedModelsOf(installedReply), ...installedEnginesOf(installedReply)];
  const operations = operationsOf(data.operations);
  const gib1 = (bytes: unknown) => gibAmount(bytes, language, 1);
  const gib2 = (bytes: unknown) => gibAmount(bytes, language, 2);
  const recommendedId = offerClass({ id: "", model_info: { tier: recommendation?.tier } })?.id;
  // No engine offered and none here: a model could be downloaded but never run, so none is.
  const engine = engineState(listingOf(data.catalog), allOffers(data.catalog));
  const noEngine = engine !== null && engine.meanwhileKey !== "mc.engineMeanwhile";
  // The list is on its way: from the page's first refresh until its answer or failure.
  const loading = context.catalogLoading || (data.catalog === undefined && context.catalogError === null);
  const publicSource = publicListing(data.catalog, loading);
  // Counted once the list is there: a class does not read as empty while it loads.
  const countOf = (id: ClassId) => (loading && offers.length === 0 ? "…" : texts.number(offers.filter((o) => offerClass(o)?.id === id).length));

  // Nothing to choose from and nothing to retry: the build has no catalog service.
  if (context.catalogService === "missing")
    return (
      <section className="card catalog-missing" role="status">
        <p>{t("mc.catalogNotConfigured")}</p>
      </section>
    );

  return (
    <>
      <section className="card advice">
        <div className="advice-main">
          <h2>{heading.className ? t(heading.key, { class: heading.className }) : t(heading.key)}</h2>
          <p>{t(adviceTextKey(recommendation))}</p>
          {recommendation?.current_memory_pressure === true && <p className="warning" role="alert">{t("hw.memoryPressure")}</p>}
          <details>
            <summary>{t("mc.method")}</summary>
            {recommendation?.basis === "shared_ram_table" ? (
              <>
                <p>{t("hw.sharedMethod")}</p>
                <p>{t("hw.ramReserve")}: {gib1(recommendation.reserved_ram_bytes)}</p>
                <p>
                  {t("hw.sharedCeiling")}:{" "}
                  {typeof recommendation.shared_limit_bytes === "number" ? gib1(recommendation.shared_limit_bytes) : t("hw.sharedLimitUnknown")}
                </p>
                <table className="class-table">
                  <thead>
                    <tr><th>{t("mc.classes")}</th><th>{t("hw.minimumRam")}</th><th>{t("hw.estimatedRam")}</th><th>{t("hw.estimatedGpu")}</th></tr>
                  </thead>
                  <tbody>
                    {(recommendation.ram_class_table ?? []).map((row) => (
                      <tr key={row.class}>
                        <td>{offerClass({ id: "", model_info: { tier: row.class } })?.name ?? row.class}</td>
                        <td>{gib1(row.minimum_total_ram_bytes)}</td>
                        <td>{gib1(row.estimated_ram_budget_bytes)}</td>
                        <td>{gib1(row.estimated_gpu_allocation_bytes)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </>
            ) : (
              <p>{t("mc.methodExplanation")}</p>
            )}
          </details>
        </div>
        <dl className="facts">
          <dt>{t("host")}</dt><dd>{hardware?.host ?? "—"}</dd>
          <dt>{t("mc.dedicatedVram")}</dt><dd>{gib1(recommendation?.dedicated_vram_bytes)}</dd>
          <dt>{t("hw.physicalMemory")}</dt><dd>{gib1(hardware?.memory_bytes)}</dd>
        </dl>
      </section>

      {/* Also while the hub cannot be reached: a repository can be tried by its name; and while the list
          loads, on a server whose list came from the public sources before. */}
      {(publicSource || isHubFailure(context.catalogError)) && <CatalogSourcePanel context={context} />}

      <div className="catalog-refresh">
        {loading && (
          <p className="loading" role="status">
            <span className="spinner" aria-hidden /> {t("mc.catalogLoading")}
          </p>
        )}
        <button type="button" className="button" disabled={context.busy || context.catalogLoading} onClick={() => void context.refreshCatalog()}>
          {t("refresh")}
        </button>
      </div>

      <div className="class-buttons" role="group" aria-label={t("mc.classes")}>
        {modelClasses.map((c) => (
          <button key={c.id} type="button" className={`class-button${filter === c.id ? " selected" : ""}`} aria-pressed={filter === c.id}
            onClick={() => setChosen(c.id)}>
            <strong>{c.name} {c.id === recommendedId && <Check size={16} aria-hidden />}</strong>
            <span>{t("mc.vramClass", { memory: `${c.gib} GiB` })}</span>
            <span>{t("mc.offerCount", { count: countOf(c.id) })}</span>
          </button>
        ))}
        <button type="button" className={`class-button${filter === "all" ? " selected" : ""}`} aria-pressed={filter === "all"}
          onClick={() => setChosen("all")}>
          <strong>{t("mc.all")}</strong>
        </button>
      </div>

      {shown.length === 0 ? (
        !loading && <p className="empty">{t("mc.emptyClass")}</p>
      ) : (
        <div className="offer-cards">
          {shown.map((offer) => {
            const tier = offerClass(offer);
            const info = offer.model_info ?? {};
            const button = offerButton(offer, installed, operations);
            const q = qualificationDetails(offer);
            const downloads = hubDownloads(offer);
            const failure = lastFailureKey(operations, offer.id);
            const requirement = (bytes: unknown) => (typeof bytes === "number" ? gib2(bytes) : t("mc.unknownRequirement"));
            return (
              <article key={offer.id} className="card offer-card" data-offer={offer.id}>
                <p className="eyebrow">{tier?.name ?? t("mc.unspecifiedClass")} · {t("version")} {offer.version ?? "—"}</p>
                <h3>{info.model_id || offer.name || offer.id}</h3>
                <p>{info.quantization || "—"}</p>
                {downloads !== null && <p className="help">{t("mc.hubDownloads", { count: texts.number(downloads) })}</p>}
                {tier && tier.id === recommendedId && <span className="badge recommended">{t("mc.recommendedClass")}</span>}
                {offer.gated && (
                  <p className="gated">
                    <span className="badge">{t("mc.gated")}</span> {t("mc.gatedHelp")}
                  </p>
                )}
                <dl className="facts">
                  <dt>{t("mc.minimumRam")}</dt><dd>{requirement(info.minimum_ram_bytes)}</dd>
                  <dt>{t("mc.minimumVram")}</dt><dd>{requirement(info.minimum_vram_bytes)}</dd>
                  <dt>{t("mc.maximumContext")}</dt><dd>{typeof info.maximum_context === "number" ? texts.number(info.maximum_context) : "—"}</dd>
                  <dt>{t("mc.license")}</dt><dd>{offer.license || "—"}</dd>
                </dl>
                <p className="capabilities">
                  {(offer.capabilities ?? []).filter((c) => capabilityNames.includes(c)).map((c) => (
                    <span key={c} className="badge capability">{t("mc." + c)}</span>
                  ))}
                </p>
                {q && (
                  <div className="qualification">
                    <p>{t("mc.qualifiedContext")}: {typeof q.contextLength === "number" ? texts.number(q.contextLength) : "—"}</p>
                    {q.telemetry && (
                      <>
                        <p>{t("mc.observations")}</p>
                        <ul>
                          <li>{t("mc.processLimit")}: {gib2(q.telemetry.processLimit)}</li>
                          <li>{t("mc.peakVram")}: {gib2(q.telemetry.peakVram)}</li>
                          <li>{t("mc.peakRam")}: {gib2(q.telemetry.peakRam)}</li>
                          {q.telemetry.hostVram !== null && <li>{t("mc.hostVram")}: {gib2(q.telemetry.hostVram)}</li>}
                        </ul>
                        {q.telemetry.physicalUnproven && <p className="note">{t("mc.physicalUnproven")}</p>}
                      </>
                    )}
                    {q.limitations && (
                      <>
                        <p>{t("mc.qualificationLimits")}</p>
                        <ul>{q.limitations.map((l) => <li key={l}>{l}</li>)}</ul>
                      </>
                    )}
                    {q.explicitProfile && <p className="note">{t("mc.explicitProfile")}</p>}
                  </div>
                )}
                {lowRam(offer, hardware?.memory_bytes) && <p className="warning">{t("mc.lowRam")}</p>}
                <p>{sizeText(offer.download_bytes, language)} · {t("mc.modelOnly")}</p>
                {failure && (
                  <p className="warning last-failure" role="note">
                    {t("mc.lastFailure")} {t(failure)}
                  </p>
                )}
                <button type="button" className={`button${button === "download" ? " primary" : ""}`}
                  disabled={button === "mc.alreadyInstalled" || (button === "download" && noEngine)} onClick={() => setOpened(offer)}>
                  {t(button)}
                </button>
              </article>
            );
          })}
        </div>
      )}
      <p className="help">{t("mc.requirementsNote")}</p>
      {listingOf(data.catalog).source === "public" && <NotOfferedPanel context={context} />}
      {opened && <DownloadDialog offer={opened} context={context} onClose={() => setOpened(null)} />}
    </>
  );
}
