import { useCallback, useEffect, useRef, useState } from "react";
import { Activity, Boxes, Info, ListOrdered, LogOut, Plus, RefreshCw, Settings as SettingsIcon, X } from "lucide-react";
import { addressOf, pages, readAddress, sidebarView, type Page, type View } from "./address";
import { ApiFailure, consoleApiRequest, csrfKey, failureText, isClientKeyRequired, isSignInRequired, isUnanswered, tokenKey, updatePendingKey } from "./api";
import { ClientKeyRequired } from "./ClientKeyRequired";
import type { Access } from "./AccessGate";
import { DraftGuardProvider, useDraftGuard } from "./DraftGuard";
import { badgeBeforeCheck, badgeOnTick, queueBadge, securityWarningKey, type BadgeState } from "./indicators";
import { catalogServiceOfStatus, runCycle, type CatalogService, type CycleState, type ViewData } from "./refresh";
import { useTexts } from "./texts";
import { AboutScreen } from "../screens/About";
import { catalogFailureKey, isHubFailure } from "../screens/catalog";
import { ModelsScreen } from "../screens/Models";
import { QueueScreen } from "../screens/Queue";
import { OverviewScreen } from "../screens/Overview";
import { SettingsPage } from "../settings/SettingsPage";
import { UpdatesPage } from "../updates/UpdatesPage";
import icon from "../assets/128x128.png";

const pageIcons: Record<Page, typeof Activity> = {
  overview: Activity,
  models: Boxes,
  queue: ListOrdered,
  settings: SettingsIcon,
  updates: RefreshCw,
  about: Info,
};

export interface ShellContext {
  view: View;
  data: ViewData;
  busy: boolean;
  show: (view: View) => void;
  runAction: (action: () => Promise<unknown>, successKey?: string) => Promise<void>;
  reportError: (failure: unknown) => void;
  /** A refresh cycle whose failure is reported, not returned. */
  refreshInBackground: () => void;
  /** The gate's sign-in and access check. */
  access: Access;
  /** The logout, through the unsaved-draft guard. */
  logout: () => void;
  /** One refresh cycle; fails with the cycle's first failure. */
  refresh: (forced: boolean) => Promise<void>;
  /** Sets or clears the notice line. */
  notify: (text: string | null) => void;
  /** Replaces one entry of the view data with a reply a screen received itself. */
  replaceData: (name: keyof ViewData, reply: unknown) => void;
  /** Whether this build has a catalog service to install models from. */
  catalogService: CatalogService;
  /** A refresh of the catalog on its way: its sources are being asked. */
  catalogLoading: boolean;
  /** The last refresh's failure, shown in the banner; null after a success. */
  catalogError: string | null;
  /** Asks the catalog's sources anew, with what the refresh's body says (a search, the repositories added). */
  refreshCatalog: (body?: Record<string, unknown>) => Promise<void>;
  /** Opens the security tab of the settings. */
  openSecurity: () => void;
}

export function Shell({ access }: { access: Access }) {
  return (
    <DraftGuardProvider>
      <ShellFrame access={access} />
    </DraftGuardProvider>
  );
}

const nameOf = (value: unknown) => (typeof value === "string" && value.trim() ? value : null);

/**
 * The connection badge and the server's name. The name is the newest one
 * heard: the badge's own status check, the page's status reply, or the
 * settings just saved.
 */
function useConnectionBadge(statusName: unknown, settingsName: unknown) {
  const [state, setState] = useState<BadgeState>("checking");
  const [name, setName] = useState<string | null>(null);
  const lastSuccess = useRef<number | null>(null);
  const running = useRef(false);
  useEffect(() => {
    let alive = true;
    const check = async () => {
      if (running.current) return;
      running.current = true;
      setState((current) => badgeBeforeCheck(current, lastSuccess.current, Date.now()));
      const controller = new AbortController();
      const timer = window.setTimeout(() => controller.abort(), 5000);
      try {
        const reply = await consoleApiRequest<{ name?: unknown }>("/status", "GET", undefined, controller.signal);
        if (!alive) return;
        lastSuccess.current = Date.now();
        setState("connected");
        setName(nameOf(reply.name));
      } catch (failure) {
        if (alive) setState(failure instanceof ApiFailure && failure.status === 401 ? "authentication" : "disconnected");
      } finally {
        window.clearTimeout(timer);
        running.current = false;
      }
    };
    void check();
    const every = window.setInterval(check, 4000);
    const tick = window.setInterval(() => setState((current) => badgeOnTick(current, lastSuccess.current, Date.now())), 1000);
    const visible = () => document.visibilityState === "visible" && void check();
    document.addEventListener("visibilitychange", visible);
    return () => {
      alive = false;
      window.clearInterval(every);
      window.clearInterval(tick);
      document.removeEventListener("visibilitychange", visible);
    };
  }, []);
  useEffect(() => {
    if (nameOf(statusName)) setName(nameOf(statusName));
  }, [statusName]);
  useEffect(() => {
    if (nameOf(settingsName)) setName(nameOf(settingsName));
  }, [settingsName]);
  return { state, name };
}

function ShellFrame({ access }: { access: Access }) {
  const texts = useTexts();
  const { t } = texts;
  const guard = useDraftGuard();
  const [view, setView] = useState<View>(() => readAddress(window.location.pathname, window.location.hash));
  const [data, setData] = useState<ViewData>({});
  // The banner's failure, and whether it came from reading the page (which Retry reads again). A
  // failed action's stays until it is dismissed or the next action; a reading's, until a reading succeeds.
  const [failure, setFailure] = useState<{ text: string; retry: boolean; unanswered: boolean } | null>(null);
  const banner = failure?.text ?? null;
  const [keyRequired, setKeyRequired] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [catalogError, setCatalogError] = useState<string | null>(null);
  // The catalog's page says itself that the hub cannot be reached, beside the fields that still work.
  const pageSaysIt = view.page === "models" && view.modelsTab === "catalog" && isHubFailure(banner) && banner === catalogError;
  // The room the banner takes at the foot of the window, kept free beneath the page's last control.
  const bannerBox = useRef<HTMLDivElement | null>(null);
  const [bannerRoom, setBannerRoom] = useState(0);
  const bannerShown = banner !== null && !pageSaysIt;
  useEffect(() => {
    const box = bannerBox.current;
    if (!bannerShown || !box || typeof ResizeObserver === "undefined") {
      setBannerRoom(0);
      return;
    }
    const watch = new ResizeObserver(() => setBannerRoom(box.getBoundingClientRect().height));
    watch.observe(box);
    return () => watch.disconnect();
  }, [bannerShown]);
  // What the catalog's own answers said of the service, for a server whose status does not say.
  const [catalogAnswered, setCatalogAnswered] = useState<CatalogService>("unknown");
  const shown = useRef(true);
  const viewRef = useRef(view);
  viewRef.current = view;
  const cycleState = useRef<CycleState>({ catalogRefreshing: false });
  const [catalogLoading, setCatalogLoading] = useState(false);
  const firstWrite = useRef(true);
  const fromAddress = useRef<View | null>(null);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const report = useCallback(
    (failure: unknown, retry: boolean) => {
      if (!shown.current) return;
      const status = failure instanceof ApiFailure ? failure.status : 0;
      if (viewRef.current.page === "updates" && sessionStorage.getItem(updatePendingKey) && status !== 401) return;
      if (isSignInRequired(failure)) access.requestLogin();
      else if (isClientKeyRequired(failure)) setKeyRequired(true);
      else setFailure({ text: failureText(failure), retry, unanswered: isUnanswered(failure) });
    },
    [access],
  );
  const reportError = useCallback((failure: unknown) => report(failure, false), [report]);
  const reportCycleError = useCallback((failure: unknown) => report(failure, true), [report]);

  const refresh = useCallback(async (forced: boolean) => {
    const result = await runCycle(
      viewRef.current,
      forced,
      cycleState.current,
      undefined,
      (name, reply) => {
        if (shown.current) setData((current) => ({ ...current, [name]: reply }));
      },
      (refreshing) => {
        if (shown.current) setCatalogLoading(refreshing);
      },
    );
    if (!shown.current) return;
    if (result.statusFailed)
      setData((current) =>
        current.status ? { ...current, status: { ...current.status, queue: undefined, queued_requests: undefined } } : current,
      );
    if (result.catalogRefreshed) setCatalogError(null);
    if (result.catalogRefreshError) setCatalogError(failureText(result.catalogRefreshError));
    const service = result.catalogService;
    if (service && service !== "unknown") setCatalogAnswered(service);
    if (result.failure) throw result.failure;
    setFailure((current) => (current?.retry ? null : current));
  }, []);

  const runAction = useCallback(
    async (action: () => Promise<unknown>, successKey?: string) => {
      setBusy(true);
      setFailure(null);
      setKeyRequired(false);
      setNotice(null);
      try {
        await action();
        await refresh(false);
        if (successKey && shown.current) setNotice(t(successKey));
      } catch (failure) {
        reportError(failure);
      } finally {
        if (shown.current) setBusy(false);
      }
    },
    [refresh, reportError, t],
  );

  // The loop: a forced cycle at once and whenever the page or models tab changes.
  useEffect(() => {
    setFailure(null);
    setKeyRequired(false);
    refresh(true).catch(reportCycleError);
    const timer = window.setInterval(() => refresh(false).catch(reportCycleError), 4000);
    return () => window.clearInterval(timer);
  }, [view.page, view.modelsTab, refresh, reportCycleError]);

  // Address writes after every change of page or tab.
  useEffect(() => {
    const target = addressOf(view);
    const current = window.location.pathname + window.location.hash;
    if (firstWrite.current || fromAddress.current) {
      firstWrite.current = false;
      fromAddress.current = null;
      if (current !== target) window.history.replaceState(null, "", target);
      return;
    }
    if (current !== target) window.history.pushState(null, "", target);
  }, [view]);

  // The selected navigation item and tab stay in sight on narrow windows.
  useEffect(() => {
    for (const selector of [".nav-item.selected", ".tab.selected"])
      document.querySelector(selector)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [view]);

  useEffect(() => {
    const onAddress = () => {
      const read = readAddress(window.location.pathname, window.location.hash);
      const leavingSettings = viewRef.current.page === "settings" && read.page !== "settings";
      if (leavingSettings && guard.dirtyCount() > 0) {
        const target = window.location.pathname + window.location.search + window.location.hash;
        window.history.pushState(null, "", "/settings/" + viewRef.current.settingsTab);
        guard.leave(() => {
          window.history.pushState(null, "", target);
          fromAddress.current = read;
          setView(read);
        });
        return;
      }
      fromAddress.current = read;
      setView(read);
    };
    window.addEventListener("popstate", onAddress);
    window.addEventListener("hashchange", onAddress);
    return () => {
      window.removeEventListener("popstate", onAddress);
      window.removeEventListener("hashchange", onAddress);
    };
  }, [guard]);

  const show = useCallback(
    (next: View) => {
      if (viewRef.current.page === "settings" && next.page !== "settings") guard.leave(() => setView(next));
      else setView(next);
    },
    [guard],
  );

  const logout = () =>
    guard.leave(async () => {
      try {
        await consoleApiRequest("/security/logout", "POST");
        sessionStorage.removeItem(tokenKey);
        sessionStorage.removeItem(csrfKey);
        access.refreshAccess();
      } catch (failure) {
        reportError(failure);
      }
    });

  const catalogService = catalogServiceOfStatus(data.status, catalogAnswered);
  const badge = useConnectionBadge(data.status?.name, data.settings?.name);
  const queue = queueBadge(data.status?.queue, texts);
  const warning = securityWarningKey(data.security, data.status);
  const version = typeof data.status?.version === "string" ? data.status.version : "—";
  const replaceData = useCallback((name: keyof ViewData, reply: unknown) => {
    if (shown.current) setData((current) => ({ ...current, [name]: reply as Record<string, unknown> }));
  }, []);
  const refreshInBackground = useCallback(() => void refresh(false).catch(reportCycleError), [refresh, reportCycleError]);
  const refreshCatalog = useCallback(
    (body: Record<string, unknown> = {}) =>
      runAction(async () => {
        const state = cycleState.current;
        state.catalogRefreshing = true;
        setCatalogLoading(true);
        try {
          const reply = await consoleApiRequest<Record<string, unknown>>("/catalog/refresh", "POST", body);
          replaceData("catalog", reply);
          if (shown.current) setCatalogError(null);
        } finally {
          state.catalogRefreshing = false;
          if (shown.current) setCatalogLoading(false);
        }
      }),
    [runAction, replaceData],
  );
  const openSecurity = useCallback(() => show({ ...viewRef.current, page: "settings", settingsTab: "security" }), [show]);
  const context: ShellContext = {
    view, data, busy, show, runAction, reportError, access, logout, refresh, notify: setNotice, replaceData, refreshInBackground,
    catalogService, openSecurity, catalogLoading, catalogError, refreshCatalog,
  };

  return (
    <div className="shell">
      <aside className="sidebar">
        <div className="brand">
          <img src={icon} alt="" width={44} height={44} />
          <div>
            <strong>Tavrin</strong>
            <span>AI Server</span>
          </div>
        </div>
        <div className="server-identity">
          <span className={`connection-badge ${badge.state}`} title={t("connection." + badge.state)} role="img" aria-label={t("connection." + badge.state)} />
          <span className="server-name">{badge.name ?? t("loading")}</span>
        </div>
        <nav aria-label="Tavrin AI Server">
          {pages.map((page) => {
            const Icon = pageIcons[page];
            return (
              <div key={page} className="nav-row">
                <button
                  type="button"
                  className={`nav-item${view.page === page ? " selected" : ""}`}
                  aria-current={view.page === page ? "page" : undefined}
                  onClick={() => show(sidebarView(view, page))}
                >
                  <Icon size={18} aria-hidden />
                  <span>{t(page)}</span>
                  {page === "queue" && queue.shown && (
                    <span className="badge" aria-label={queue.label}>
                      {queue.text}
                    </span>
                  )}
                </button>
                {page === "settings" && warning && (
                  <button type="button" className="warning-button" title={t(warning)} aria-label={t(warning)}
                    onClick={openSecurity}>
                    !
                  </button>
                )}
              </div>
            );
          })}
        </nav>
        {sessionStorage.getItem(tokenKey) && (
          <button type="button" className="nav-item logout" onClick={logout}>
            <LogOut size={18} aria-hidden />
            <span>{t("logout")}</span>
          </button>
        )}
        <p className="version">{version}</p>
      </aside>
      <main className="content" style={bannerRoom ? { paddingBottom: `calc(${Math.ceil(bannerRoom)}px + 2rem)` } : undefined}>
        <header className="page-head">
          <p className="eyebrow">TAVRIN AI SERVER</p>
          <h1>{t(view.page)}</h1>
          {view.page === "models" && view.modelsTab === "mine" && catalogService === "present" && (
            <button type="button" className="button primary" onClick={() => show({ ...view, modelsTab: "catalog" })}>
              <Plus size={16} aria-hidden /> {t("mc.addModel")}
            </button>
          )}
        </header>
        {bannerShown && (
          // Laid over the page, which does not move for it; the page keeps room beneath its last control.
          <div className="error-banner" role="alert" ref={bannerBox}>
            <button type="button" className="icon-button dismiss" aria-label={t("mc.close")} title={t("mc.close")} onClick={() => setFailure(null)}>
              <X size={16} aria-hidden />
            </button>
            <strong>{t("error")}</strong>
            {failure?.unanswered && <p>{t("serverUnanswered")}</p>}
            {catalogFailureKey(banner) && <p>{t(catalogFailureKey(banner)!)}</p>}
            <code>{banner}</code>
            {view.page === "models" && view.modelsTab === "catalog" && catalogError && catalogError !== banner && (
              <>
                {catalogFailureKey(catalogError) && <p>{t(catalogFailureKey(catalogError)!)}</p>}
                <code>{catalogError}</code>
              </>
            )}
            {failure?.retry && (
              <button type="button" className="button" onClick={() => {
                setFailure(null);
                setBusy(true);
                void refresh(true).catch(reportCycleError).finally(() => shown.current && setBusy(false));
              }}>
                {t("retry")}
              </button>
            )}
          </div>
        )}
        {keyRequired && <ClientKeyRequired onOpenSecurity={openSecurity} />}
        {notice && <p className="notice" role="status">{notice}</p>}
        <PageContent context={context} />
      </main>
    </div>
  );
}

function PageContent({ context }: { context: ShellContext }) {
  switch (context.view.page) {
    case "about":
      return <AboutScreen context={context} />;
    case "settings":
      return <SettingsPage context={context} />;
    case "queue":
      return <QueueScreen context={context} />;
    case "overview":
      return <OverviewScreen context={context} />;
    case "models":
      return <ModelsScreen context={context} />;
    case "updates":
      return <UpdatesPage context={context} />;
    default:
      return null;
  }
}

