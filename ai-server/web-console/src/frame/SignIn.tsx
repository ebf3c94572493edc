import { useState } from "react";
import { Eye, EyeOff } from "lucide-react";
import { ApiFailure, consoleApiRequest, csrfKey, tokenKey } from "./api";
import { useTexts } from "./texts";
import { WebSiteLink } from "./WebSiteLink";
import icon from "../assets/128x128.png";
import logo from "../assets/tavrin-logo.webp";

interface LoginReply {
  token: string;
  csrf: string;
}

export function loginErrorKey(failure: unknown): string {
  if (failure instanceof ApiFailure && failure.status === 401) return "auth.invalidCredentials";
  if (failure instanceof ApiFailure && failure.status === 429) return "auth.tooManyAttempts";
  return "auth.connectionError";
}

async function passwordSwitchedOff(): Promise<boolean> {
  try {
    return (await consoleApiRequest<{ admin_password_enabled?: unknown }>("/security")).admin_password_enabled === false;
  } catch {
    return false;
  }
}

// `sessionEnded`: the console was open when its session ended, and the page says so.
export function SignIn({ onSignedIn, sessionEnded = false }: { onSignedIn: () => void; sessionEnded?: boolean }) {
  const { t } = useTexts();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [errorKey, setErrorKey] = useState<string | null>(null);

  async function submit(event: React.FormEvent) {
    event.preventDefault();
    setBusy(true);
    setErrorKey(null);
    try {
      const reply = await consoleApiRequest<LoginReply>("/security/login", "POST", { username: username.trim(), password });
      sessionStorage.setItem(tokenKey, reply.token);
      sessionStorage.setItem(csrfKey, reply.csrf);
      onSignedIn();
    } catch (failure) {
      setErrorKey(loginErrorKey(failure));
      setPassword("");
      // No account to pass once the password was switched off elsewhere: the console opens instead.
      if (failure instanceof ApiFailure && failure.status === 401 && (await passwordSwitchedOff())) onSignedIn();
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="sign-in">
      <main className="sign-in-main">
        <div className="brand-block">
          <img src={icon} alt="Tavrin AI Server" width={128} height={128} />
          <div>
            <strong>Tavrin AI Server</strong>
            <span>{t("auth.administration")}</span>
          </div>
        </div>
        <h1>{t("auth.signInTitle")}</h1>
        {sessionEnded && <p className="notice" role="status">{t("auth.sessionEnded")}</p>}
        <p className="help">{t("auth.signInHelp")}</p>
        <p className="error-line" role="alert">
          {errorKey ? t(errorKey) : ""}
        </p>
        <form onSubmit={submit} className="sign-in-form">
          <label>
            <span>{t("auth.username")}</span>
            <input
              name="username"
              autoComplete="username"
              autoCapitalize="none"
              maxLength={254}
              value={username}
              onChange={(e) => setUsername(e.target.value)}
            />
          </label>
          <label>
            <span>{t("password")}</span>
            <span className="password-field">
              <input
                name="password"
                type={shown ? "text" : "password"}
                autoComplete="current-password"
                placeholder={t("auth.passwordPlaceholder")}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
              <button
                type="button"
                className="icon-button"
                aria-label={shown ? t("auth.hidePassword") : t("auth.showPassword")}
                title={shown ? t("auth.hidePassword") : t("auth.showPassword")}
                onClick={() => setShown(!shown)}
              >
                {shown ? <EyeOff size={18} aria-hidden /> : <Eye size={18} aria-hidden />}
              </button>
            </span>
          </label>
          <button type="submit" className="button primary" disabled={busy}>
            {busy ? t("auth.signingIn") : `${t("login")} →`}
          </button>
        </form>
        <p className="note">{t("auth.credentialsHelp")}</p>
        <footer className="sign-in-footer">
          <WebSiteLink />
          <img src={logo} alt="Tavrin Software" className="maker-logo" />
        </footer>
      </main>
      <aside className="sign-in-panel" aria-hidden="true">
        <h2>{t("auth.yourControl")}</h2>
        <ul>
          <li>{t("auth.documents")}</li>
          <li>{t("auth.assistant")}</li>
          <li>{t("auth.applications")}</li>
        </ul>
        <div className="panel-compare">
          <span>{t("auth.localAI")}</span>
          <span>{t("auth.sharedAI")}</span>
        </div>
        <p>{t("auth.sharedHelp")}</p>
      </aside>
    </div>
  );
}
