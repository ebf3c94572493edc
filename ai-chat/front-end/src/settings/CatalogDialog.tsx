import { useCallback, useEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { errorCode } from '../helpers';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import { InstallPlanDialog } from './InstallPlanDialog';
import type { Manage } from './management';
import { formatGiB, pageLanguage, visibleOffers, type ManagementContext, type Offer } from './rules';
import {
  engineRepository, engineState, hubDownloads, listingOf, lowRam, notOfferedOf, unavailableKey, type Listing,
} from '../../../../ai-server/web-console/src/screens/catalog';
import { sizeText } from '../../../../ai-server/web-console/src/screens/models';
import { dateTimeText } from '../../../../ai-server/web-console/src/frame/dates';

// The server's answer when its build names no catalog service.
const CATALOG_NOT_SET_UP = 'KELDO_CREDENTIAL_MISSING';

interface Props {
  t: Translate;
  manage: Manage;
  installed: string[];
  context: ManagementContext;
  trackingInterval: number;
  // The server's memory, once its hardware is read: an offer that needs more says so.
  serverMemory?: unknown;
  onChanged: () => void;
  onClose: () => void;
}

// What the listing tells of an offer: its quantisation, size and licence, and the hub's downloads where
// it counts them; named, sized and warned of in the console's words.
function OfferCard({ t, offer, serverMemory, onPlan }: { t: Translate; offer: Offer; serverMemory: unknown; onPlan: () => void }) {
  const downloads = hubDownloads(offer);
  const language = pageLanguage() ?? 'en';
  const title = offer.model_info?.model_id || offer.name || offer.id;
  const llm = offer.model_info?.llm_id;
  return (
    <article className="offer-card">
      <strong>{title}</strong>
      {/* The id requests name the model by, once it is installed. */}
      <code className="model-id">{offer.id}</code>
      {llm && llm !== title ? <span className="muted">{llm}</span> : null}
      {offer.model_info?.quantization ? <span className="badge">{offer.model_info.quantization}</span> : null}
      {offer.gated ? <span className="badge">{t('ui.mc.gated')}</span> : null}
      {offer.gated ? <span className="muted">{t('ui.mc.gatedHelp')}</span> : null}
      {downloads !== null ? <span className="muted">{t('ui.mc.hubDownloads', { count: downloads.toLocaleString(pageLanguage()) })}</span> : null}
      <dl>
        <dt>{t('ui.download')}</dt>
        <dd>{sizeText(offer.download_bytes, language)}</dd>
        <dt>{t('ui.mc.minimumRam')}</dt>
        <dd>{formatGiB(offer.model_info?.minimum_ram_bytes ?? offer.memory?.minimum_ram_bytes)}</dd>
        <dt>{t('license')}</dt>
        <dd>{offer.license || '—'}</dd>
      </dl>
      {lowRam({ ...offer, license: offer.license ?? undefined }, serverMemory) ? <p className="warning">{t('ui.mc.lowRam')}</p> : null}
      <button type="button" onClick={onPlan}>{t('ui.mc.downloadTitle')}</button>
    </article>
  );
}

export function CatalogDialog({ t, manage, installed, context, trackingInterval, serverMemory, onChanged, onClose }: Props) {
  const [offers, setOffers] = useState<Offer[]>([]);
  const [listed, setListed] = useState<unknown>([]);
  const [listing, setListing] = useState<Listing | null>(null);
  const [loading, setLoading] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [filter, setFilter] = useState('');
  const [planned, setPlanned] = useState<Offer | null>(null);
  const loads = useRef(0);

  // The first load reads the server's catalog; later ones ask it to refresh first, with the added
  // repositories in place of the server's when they are given.
  const load = useCallback(async (repositories?: string[]) => {
    const first = loads.current++ === 0 && !repositories;
    setLoading(true);
    setFailure(null);
    try {
      const reply = await manage<{ catalog?: { offers?: Offer[] }; listing?: unknown }>(
        first ? 'catalog' : 'refresh_catalog',
        repositories ? { repositories } : undefined,
      );
      setOffers(Array.isArray(reply?.catalog?.offers) ? reply.catalog.offers : []);
      setListed(reply?.catalog?.offers);
      setListing(listingOf(reply));
    } catch (error) {
      setFailure(error);
    } finally {
      setLoading(false);
    }
  }, [manage]);
  useEffect(() => {
    void load();
  }, [load]);

  const shown = visibleOffers(offers, installed, filter);
  // A build without a catalog service: said once, plainly, and nothing offered that cannot help.
  const noService = failure !== null && errorCode(failure) === CATALOG_NOT_SET_UP;
  // The public sources: where the offers come from, and why no engine is offered, when none is.
  const publicSource = !failure && listing?.source === 'public';
  const engineReason = publicSource ? listing.unavailable.find((entry) => entry.repository === engineRepository)?.code : undefined;
  // When the release list failed: when it is asked again, and what an installation has meanwhile.
  const engine = publicSource && engineReason?.startsWith('ENGINE_RELEASES_') ? engineState(listing, listed) : null;
  const engineRetry = engine?.retryAt ? dateTimeText(engine.retryAt, pageLanguage() ?? 'en') : null;
  // The repositories that gave no offer, each with why: a name the hub does not know, an image model, ...
  const notOffered = publicSource ? notOfferedOf(listing) : [];
  const hubList = publicSource ? listing.hubList : null;
  const remove = (repository: string) => void load((listing?.repositories ?? []).filter((id) => id !== repository));
  return (
    <Modal
      title={t('ui.catalog')}
      closeLabel={t('close')}
      onClose={onClose}
      wide
      footer={
        <>
          {noService ? null : <button type="button" disabled={loading} onClick={() => void load()}>{t('ui.refresh')}</button>}
          <button type="button" onClick={onClose}>{t('close')}</button>
        </>
      }
    >
      <div className="settings-stack">
        {noService ? null : <input className="filter" placeholder={t('ui.model')} value={filter} onChange={(event) => setFilter(event.target.value)} />}
        {loading ? <p className="muted"><Loader2 size={14} className="spinner" aria-hidden /> {t('ui.loading')}</p> : null}
        {!loading && !failure && shown.length === 0 ? <p className="muted">{t('ui.empty')}</p> : null}
        {noService ? <p className="notice">{t('catalogNotSetUp')}</p> : null}
        {failure && !noService ? <ErrorNote failure={failure} t={t} /> : null}
        {publicSource ? <p className="muted">{t('ui.mc.hubSource')}</p> : null}
        {hubList ? (
          <p className="notice hub-list-kept">
            {t('ui.mc.hubListKept')} <code>{hubList.code}</code>
          </p>
        ) : null}
        {engineReason ? <ErrorNote failure={{ code: engineReason }} t={t} /> : null}
        {engine ? (
          <p className="muted">
            {engineRetry ? `${t('ui.mc.nextAttempt', { time: engineRetry })} ` : ''}
            {t(`ui.${engine.meanwhileKey}`)}
          </p>
        ) : null}
        {notOffered.length > 0 ? (
          <section className="not-offered">
            <strong>{t('ui.mc.notOffered')}</strong>
            <ul>
              {notOffered.map((entry) => (
                <li key={entry.repository} data-repository={entry.repository}>
                  <code>{entry.repository}</code> {t(`ui.${unavailableKey(entry.code)}`)}{' '}
                  <span className="muted">
                    <code>{entry.code}</code>
                    {entry.detail ? <> · <code>{entry.detail}</code></> : null}
                  </span>
                  {entry.added ? (
                    <button type="button" disabled={loading} onClick={() => remove(entry.repository)}>{t('ui.mc.removeRepository')}</button>
                  ) : null}
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        <div className="offer-grid">
          {shown.map((offer) => <OfferCard key={offer.id} t={t} offer={offer} serverMemory={serverMemory} onPlan={() => setPlanned(offer)} />)}
        </div>
      </div>
      {planned ? (
        <InstallPlanDialog
          t={t}
          manage={manage}
          offer={planned}
          context={context}
          trackingInterval={trackingInterval}
          onClose={() => {
            setPlanned(null);
            onChanged();
            void load();
          }}
        />
      ) : null}
    </Modal>
  );
}
