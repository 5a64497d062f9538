import { useEffect, useRef, useState } from "preact/hooks";
import {
  cancelSignIn,
  classifySignInError,
  errorText,
  firstName,
  initials,
  onAuthError,
  signInCode,
  signInCodeName,
  signOut,
  startSignIn,
  unsentSummary,
  type AuthError,
  type Provider,
  type UnsentSummary,
} from "../account/account";
import { useCore } from "../core/context";
import { logError, logInfo } from "../log";
import type { OnboardingUpdateOffer } from "../main/hooks/updates";
import { isMac } from "../main/platform";
import type { Scheduler } from "../main/scheduler";
import type { AuthState, OnboardingReason } from "../main/shell";
import { k_privacy_url, k_terms_url } from "../settings/AboutTab";
import { k_download_label, k_download_url, openPage } from "../update/links";
import { Button, Check, Eyebrow, Mark, OnboardingFrame, WordMark } from "./Frame";
import { failedTexts, k_welcome_heading, welcomeLead } from "./texts";

type SignInState =
  | { kind: "welcome" }
  | { kind: "waiting"; code: string; url: string; since: number; offline: boolean }
  | { kind: "offline" }
  | { kind: "failed"; errorKind: string; message: string }
  | { kind: "done" };

const k_waiting_tick_ms = 5_000;
/** After this long the waiting screen suggests the browser page was lost. */
const k_waiting_late_ms = 180_000;
const k_offline_retry_ms = 5_000;
const k_auto_continue_ms = 1_200;

export interface SignInStepProps {
  auth: AuthState;
  reason: OnboardingReason;
  update: OnboardingUpdateOffer | null;
  /** No later step is needed: the user goes straight to the end. */
  nothingLater: boolean;
  scheduler: Scheduler;
  onAdvance: () => void;
}

function Providers({ choose }: { choose: (provider: Provider) => void }) {
  return (
    <div class="fr-provider">
      <Button wide autoFocus onClick={() => choose("google")}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
          <path d="M15.3 8.2c0-.6-.1-1.1-.2-1.6H8v3h4.1a3.5 3.5 0 0 1-1.5 2.3v1.9h2.4c1.4-1.3 2.3-3.2 2.3-5.6Z" fill="#4285F4" />
          <path d="M8 15.5c2 0 3.7-.7 5-1.8l-2.4-1.9c-.7.5-1.5.7-2.6.7-2 0-3.7-1.3-4.3-3.2H1.2v2A7.5 7.5 0 0 0 8 15.5Z" fill="#34A853" />
          <path d="M3.7 9.3a4.5 4.5 0 0 1 0-2.9v-2H1.2a7.5 7.5 0 0 0 0 6.8l2.5-1.9Z" fill="#FBBC05" />
          <path d="M8 3.5c1.1 0 2.1.4 2.9 1.1l2.1-2.1A7.5 7.5 0 0 0 1.2 4.4l2.5 2C4.3 4.7 6 3.5 8 3.5Z" fill="#EA4335" />
        </svg>
        Continue with Google
      </Button>
      <Button kind="ghost" wide onClick={() => choose("apple")}>
        <svg width="14" height="16" viewBox="0 0 14 16" aria-hidden="true">
          <path
            d="M11.6 8.5c0-1.9 1.6-2.8 1.6-2.9-.9-1.3-2.3-1.5-2.8-1.5-1.2-.1-2.3.7-2.9.7-.6 0-1.5-.7-2.5-.7C3.7 4.2 2.5 5 1.8 6.2.4 8.6 1.5 12.2 2.8 14.1c.7.9 1.4 2 2.4 1.9 1 0 1.3-.6 2.5-.6s1.5.6 2.5.6c1 0 1.7-1 2.3-1.9.7-1.1 1-2.1 1-2.2 0 0-1.9-.7-1.9-3.4ZM9.7 2.8c.5-.6.9-1.5.8-2.3-.8 0-1.7.5-2.2 1.2-.5.5-.9 1.4-.8 2.2.8.1 1.7-.4 2.2-1.1Z"
            fill="currentColor"
          />
        </svg>
        Continue with Apple
      </Button>
      <Button kind="ghost" wide onClick={() => choose("email")}>
        Continue with email
      </Button>
    </div>
  );
}

function UpdateLine({ offer }: { offer: OnboardingUpdateOffer }) {
  const core = useCore();
  if (offer.staged !== null) {
    return (
      <p class="fr-fine fr-update" role="status">
        {`Vesk v${offer.version} is downloaded. Install it with your package manager: `}
        <span class="fr-update-path">{offer.staged}</span>
      </p>
    );
  }
  return (
    <p class="fr-fine fr-update" role="status">
      {offer.failed ? `Couldn't install Vesk v${offer.version} · ` : `Vesk v${offer.version} is ready to install · `}
      {offer.installing ? (
        "installing…"
      ) : (
        <button type="button" onClick={offer.install}>
          {offer.failed ? "Try again" : "Update now"}
        </button>
      )}
      {offer.failed && (
        <>
          {" · "}
          <button
            type="button"
            onClick={() => openPage(core, k_download_url, (error) => logError(`[update] open download page failed: ${error}`))}
          >
            {`Download from ${k_download_label}`}
          </button>
        </>
      )}
    </p>
  );
}

function WelcomeArt() {
  return (
    <>
      <div class="fr-rings">
        <span />
        <span />
        <span />
      </div>
      <Mark size={44} />
      <p class="fr-quote">
        “Can we move standup
        <br />
        to ten tomorrow?”
      </p>
      <span class="fr-pill">
        <span class="fr-wave">
          <i />
          <i />
          <i />
          <i />
          <i />
        </span>
        0:03 <span class="fr-kbd">esc</span>
      </span>
    </>
  );
}

function BrowserArt() {
  return (
    <div class="fr-mini fr-browser">
      <div class="fr-mini-line" />
      <div class="fr-browser-page">
        <Mark size={22} />
        <span class="fr-mini-line" />
        <span class="fr-mini-line short" />
      </div>
    </div>
  );
}

/** The sign-in step: the providers, the wait for the browser, offline, failure and signed in. */
export function SignInStep({ auth, reason, update, nothingLater, scheduler, onAdvance }: SignInStepProps) {
  const core = useCore();
  const [state, setState] = useState<SignInState>(auth.signed_in ? { kind: "done" } : { kind: "welcome" });
  const [, tick] = useState(0);
  const provider = useRef<Provider>("google");
  const current = useRef(state);
  current.current = state;
  // The start under way, with the failure the core announced for it: a refused start is said
  // as "auth-error" first and then fails the command with a sentence that names no kind.
  const starting = useRef<{ announced: AuthError | null } | null>(null);

  // The state follows the account: signed in is done; signed out after done starts over.
  useEffect(() => {
    if (auth.signed_in) setState({ kind: "done" });
    else if (current.current.kind === "done") setState({ kind: "welcome" });
  }, [auth.signed_in]);

  const begin = async (chosen: Provider) => {
    provider.current = chosen;
    const attempt: { announced: AuthError | null } = { announced: null };
    starting.current = attempt;
    try {
      const ticket = await startSignIn(core, chosen);
      logInfo(`[fr] event=signin_started provider=${chosen}`);
      if (current.current.kind !== "done") {
        setState({ kind: "waiting", code: ticket.code, url: ticket.url, since: scheduler.now(), offline: false });
      }
    } catch (error) {
      // The announced failure is the one the user sees and the log has already.
      const failure = attempt.announced ?? { kind: classifySignInError(error), message: errorText(error) };
      if (attempt.announced === null) logInfo(`[fr] event=signin_failed reason=${failure.kind}`);
      if (current.current.kind === "done") return;
      setState(failure.kind === "offline" ? { kind: "offline" } : { kind: "failed", errorKind: failure.kind, message: failure.message });
    } finally {
      if (starting.current === attempt) starting.current = null;
    }
  };

  useEffect(() => {
    const off = onAuthError(core, ({ kind, message }) => {
      if (starting.current !== null) starting.current.announced = { kind, message };
      logInfo(`[fr] event=signin_failed reason=${kind}`);
      const now = current.current;
      if (kind === "offline") {
        if (now.kind === "waiting") setState({ ...now, offline: true });
        return;
      }
      setState({ kind: "failed", errorKind: kind, message });
    });
    return () => void off.then((unlisten) => unlisten(), () => {});
  }, [core]);

  useEffect(() => {
    if (state.kind === "waiting") {
      const timer = scheduler.every(k_waiting_tick_ms, () => tick((n) => n + 1));
      return () => scheduler.cancel(timer);
    }
    if (state.kind === "offline") {
      const timer = scheduler.every(k_offline_retry_ms, () => void begin(provider.current));
      return () => scheduler.cancel(timer);
    }
    return undefined;
  }, [state.kind]);

  const cancel = () => {
    cancelSignIn(core).catch(() => {});
    setState({ kind: "welcome" });
  };

  const cancelGroup = (
    <div class="fr-group">
      <Button kind="link" onClick={cancel}>
        Cancel
      </Button>
    </div>
  );

  switch (state.kind) {
    case "welcome": {
      const heading = k_welcome_heading[reason];
      return (
        <OnboardingFrame label="Welcome to Vesk" rail={0} art={<WelcomeArt />}>
          <WordMark />
          <h1 class={reason === "first" ? "fr-h xl" : "fr-h"}>
            {heading.map((line, index) => (
              <span key={index} class="fr-line">
                {line}
              </span>
            ))}
          </h1>
          <p class="fr-lead">{welcomeLead(reason)}</p>
          <Providers choose={(chosen) => void begin(chosen)} />
          {update !== null && <UpdateLine offer={update} />}
          <p class="fr-fine fr-signin-fine">
            {`Opens your ${isMac() ? "browser" : "default browser"}. New here? The same buttons create your free Vesk account: 1,000 words a month, no card. `}
            <button type="button" onClick={() => core.invoke("openUrl", { url: k_terms_url }).catch(() => {})}>
              Terms
            </button>
            {" · "}
            <button type="button" onClick={() => core.invoke("openUrl", { url: k_privacy_url }).catch(() => {})}>
              Privacy
            </button>
          </p>
        </OnboardingFrame>
      );
    }
    case "waiting": {
      const late = scheduler.now() - state.since >= k_waiting_late_ms;
      // The page is opened only by the core, which allows web and mail addresses alone;
      // this window never navigates to it.
      const openAgain = () => core.invoke("openUrl", { url: state.url }).catch(() => {});
      return (
        <OnboardingFrame
          label="Finish signing in in your browser"
          rail={0}
          art={<BrowserArt />}
          onEscape={cancel}
          footer={
            <>
              {cancelGroup}
              <div class="fr-group">
                <Button kind="ghost" onClick={() => void navigator.clipboard?.writeText(state.url).catch(() => {})}>
                  Copy sign-in link
                </Button>
                <Button kind={late ? "primary" : "ghost"} onClick={openAgain}>
                  Open again
                </Button>
              </div>
            </>
          }
        >
          <Eyebrow pulse>{late ? "Still waiting" : "Waiting for your browser"}</Eyebrow>
          <h1 class="fr-h">
            <span class="fr-line">Finish in</span>
            <span class="fr-line">your browser.</span>
          </h1>
          <p class="fr-lead">
            {late
              ? "Did the browser page close? Open it again, or copy the link into any browser."
              : "Check that your browser shows this code, then sign in there. Vesk continues on its own."}
          </p>
          <div class="fr-code-row">
            <span class="fr-code" role="img" aria-label={signInCodeName(state.code)}>
              {signInCode(state.code)}
            </span>
            <span class="fr-spin" aria-hidden="true" />
          </div>
          <p class="fr-fine" role="status">
            {state.offline ? "// can't reach Plinox · checking again…" : "// waiting for you · link valid for 10 minutes"}
          </p>
        </OnboardingFrame>
      );
    }
    case "offline":
      return (
        <OnboardingFrame
          label="No connection"
          rail={0}
          onEnter={() => void begin(provider.current)}
          onEscape={cancel}
          footer={
            <>
              {cancelGroup}
              <div class="fr-group">
                <Button enter onClick={() => void begin(provider.current)}>
                  Retry now
                </Button>
              </div>
            </>
          }
        >
          <Eyebrow muted>Offline</Eyebrow>
          <h1 class="fr-h">You're offline.</h1>
          <p class="fr-lead">Vesk needs the internet to sign in and to turn speech into text. We'll continue as soon as you're back.</p>
          <div class="fr-code-row" role="status">
            <span class="fr-spin" aria-hidden="true" />
            <span class="fr-lead sm">Checking the connection…</span>
          </div>
        </OnboardingFrame>
      );
    case "failed": {
      const texts = failedTexts(state.errorKind);
      const tooOld = state.errorKind === "update_required";
      const back = () => setState({ kind: "welcome" });
      return (
        <OnboardingFrame
          label="Sign-in didn't finish"
          rail={0}
          onEnter={tooOld ? undefined : () => void begin(provider.current)}
          onEscape={back}
          footer={
            tooOld ? (
              <>
                <div class="fr-group">
                  <Button kind="link" onClick={back}>
                    Back
                  </Button>
                </div>
                <div class="fr-group">
                  <Button onClick={() => core.invoke("openUrl", { url: k_download_url }).catch(() => {})}>Get the new Vesk</Button>
                </div>
              </>
            ) : (
              <>
                <div class="fr-group">
                  <Button kind="link" onClick={back}>
                    Use a different account
                  </Button>
                </div>
                <div class="fr-group">
                  <Button enter onClick={() => void begin(provider.current)}>
                    Try again
                  </Button>
                </div>
              </>
            )
          }
        >
          <Eyebrow>Sign-in didn't finish</Eyebrow>
          <h1 class="fr-h">{texts.heading}</h1>
          <p class="fr-lead">{texts.lead}</p>
        </OnboardingFrame>
      );
    }
    case "done":
      return <SignedIn auth={auth} nothingLater={nothingLater} scheduler={scheduler} onAdvance={onAdvance} />;
  }
}

interface SignedInProps {
  auth: AuthState;
  nothingLater: boolean;
  scheduler: Scheduler;
  onAdvance: () => void;
}

function SignedIn({ auth, nothingLater, scheduler, onAdvance }: SignedInProps) {
  const core = useCore();
  const [confirm, setConfirm] = useState<UnsentSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const name = firstName(auth);
  const advance = useRef(onAdvance);
  advance.current = onAdvance;

  // Continues by itself once the user can see it: after the window has had focus for a moment.
  useEffect(() => {
    if (confirm !== null) return undefined;
    let timer: number | undefined;
    const arm = () => {
      scheduler.cancel(timer);
      timer = scheduler.after(k_auto_continue_ms, () => advance.current());
    };
    if (document.hasFocus()) arm();
    window.addEventListener("focus", arm);
    return () => {
      scheduler.cancel(timer);
      window.removeEventListener("focus", arm);
    };
  }, [confirm !== null]);

  const switchAccount = async (force: boolean) => {
    setError(null);
    try {
      const summary = await signOut(core, force);
      setConfirm(summary);
    } catch (failure) {
      setConfirm(null);
      setError(errorText(failure));
    }
  };

  return (
    <OnboardingFrame
      label="Signed in"
      rail={0}
      onEnter={confirm === null ? onAdvance : undefined}
      footer={
        <>
          <div class="fr-group">
            <span class="fr-fine">Continues on its own</span>
          </div>
          <div class="fr-group">
            <Button enter onClick={onAdvance}>
              Continue
            </Button>
          </div>
        </>
      }
    >
      <div class="fr-signed-in">
        <Check />
      </div>
      <h1 class="fr-h">{`${nothingLater ? "Welcome back" : "Welcome"}${name === null ? "" : `, ${name}`}.`}</h1>
      <p class="fr-lead">
        {nothingLater
          ? "Everything is set up."
          : `Signed in${auth.email ? ` as ${auth.email}` : ""}. Next, pick your key and say a sentence.`}
      </p>
      <div class="fr-row fr-account-row">
        <span class="fr-ico fr-avatar" aria-hidden="true">
          {initials(auth.name, auth.email)}
        </span>
        <span class="fr-account-text">
          <b>{auth.email ?? ""}</b>
          <span>{auth.plan === "pro" ? "Pro" : "Free · 1,000 words / month"}</span>
        </span>
        <button type="button" class="fr-btn link" aria-label="Switch account" onClick={() => void switchAccount(false)}>
          Switch
        </button>
      </div>
      {error !== null && (
        <p class="fr-note" role="alert">
          {error}
        </p>
      )}
      {confirm !== null && (
        <SwitchConfirm summary={confirm} onKeep={() => setConfirm(null)} onSwitch={() => void switchAccount(true)} />
      )}
    </OnboardingFrame>
  );
}

function SwitchConfirm({ summary, onKeep, onSwitch }: { summary: UnsentSummary; onKeep: () => void; onSwitch: () => void }) {
  return (
    <div class="fr-confirm" role="alertdialog" aria-modal="true" aria-label="Switch account?">
      <div class="fr-confirm-card">
        <h2 class="fr-h sm">Switch account?</h2>
        <p class="fr-lead sm">
          {`Not in your account yet: ${unsentSummary(summary)}. Vesk could not send them. Switching forgets them on this computer.`}
        </p>
        <div class="fr-group">
          <Button kind="ghost" autoFocus onClick={onKeep}>
            Keep them
          </Button>
          <Button onClick={onSwitch}>Switch anyway</Button>
        </div>
      </div>
    </div>
  );
}
