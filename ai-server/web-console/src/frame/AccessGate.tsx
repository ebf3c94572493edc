import { useCallback, useEffect, useRef, useState } from "react";
import { authRequiredEvent, consoleApiRequest, csrfKey, returnPathOf, tokenKey } from "./api";
import { useResolvedLanguage } from "./language";
import { makeTexts, TextsContext } from "./texts";
import { SignIn } from "./SignIn";
import icon from "../assets/128x128.png";

export type GateState = "checking" | "error" | "login" | "ready";

export interface Access {
  requestLogin: () => void;
  refreshAccess: () => void;
}

interface SecurityStatus {
  admin_password_enabled?: unknown;
  administrator_authenticated?: unknown;
}

export function AccessGate({ children }: { children: (access: Access) => React.ReactNode }) {
  const language = useResolvedLanguage();
  const texts = makeTexts(language);
  const [state, setState] = useState<GateState>("checking");
  const [check, setCheck] = useState(0);
  const returnPath = useRef(returnPathOf(window.location));
  // A sign-in asked for while the console was open: the session it had ended, which the page says.
  const shown = useRef<GateState>(state);
  shown.current = state;
  const [ended, setEnded] = useState(false);

  const requestLogin = useCallback(() => {
    if (shown.current === "ready") setEnded(true);
    if (window.location.pathname !== "/login") returnPath.current = returnPathOf(window.location);
    sessionStorage.removeItem(tokenKey);
    sessionStorage.removeItem(csrfKey);
    window.history.replaceState(null, "", "/login?returnTo=" + encodeURIComponent(returnPath.current));
    setState("login");
  }, []);

  const refreshAccess = useCallback(() => {
    setState("checking");
    setCheck((n) => n + 1);
  }, []);

  useEffect(() => {
    window.addEventListener(authRequiredEvent, requestLogin);
    return () => window.removeEventListener(authRequiredEvent, requestLogin);
  }, [requestLogin]);

  useEffect(() => {
    let current = true;
    consoleApiRequest<SecurityStatus>("/security").then(
      (security) => {
        if (!current) return;
        if (security.admin_password_enabled === true && security.administrator_authenticated === false) {
          requestLogin();
          return;
        }
        if (window.location.pathname === "/login") window.history.replaceState(null, "", returnPath.current);
        setState("ready");
      },
      () => current && setState("error"),
    );
    return () => {
      current = false;
    };
  }, [check, requestLogin]);

  return (
    <TextsContext.Provider value={texts}>
      {state === "ready" ? (
        children({ requestLogin, refreshAccess })
      ) : state === "login" ? (
        <SignIn sessionEnded={ended} onSignedIn={() => {
          setEnded(false);
          refreshAccess();
        }} />
      ) : (
        <main className="gate-status">
          <img src={icon} alt="Tavrin AI Server" width={128} height={128} />
          <p role="status">{state === "checking" ? texts.t("auth.checking") : texts.t("auth.connectionError")}</p>
          {state === "error" && (
            <button type="button" className="button primary" onClick={refreshAccess}>
              {texts.t("retry")}
            </button>
          )}
        </main>
      )}
    </TextsContext.Provider>
  );
}
