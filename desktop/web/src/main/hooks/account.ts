import { useEffect, useRef, useState, type Inputs } from "preact/hooks";
import { k_signed_out, parseAuthState, type AuthState, type OnboardingReason } from "../shell";
import { useCoreAnswer, useCoreEvents } from "./core";

export interface Account {
  /** null until the core first answered. */
  auth: AuthState | null;
  hadAccount: boolean;
  /** Why onboarding would show now. */
  reason: OnboardingReason;
  setReason(reason: OnboardingReason): void;
}

/** The signed-in account, kept up to date by the core; an expired session asks to sign in again. */
export function useAccount(showMain: () => void): Account {
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [reason, setReason] = useState<OnboardingReason>("first");
  const [hadAccount, setHadAccount] = useState(false);

  useCoreAnswer(
    "authState",
    (answer) => setAuth(parseAuthState(answer)),
    () => setAuth(k_signed_out),
  );
  useCoreAnswer("hadAccount", (answer) => setHadAccount(answer === true));
  useCoreEvents(
    {
      authChanged: (payload) => setAuth(parseAuthState(payload)),
      authRequired: (payload) => {
        if (payload?.expired === true) setReason("again");
        setAuth(k_signed_out);
        showMain();
      },
    },
    [],
  );

  return { auth, hadAccount, reason, setReason };
}

/**
 * Runs `run` at mount and again whenever the signed-in flag changes. The first
 * auth answer is no change: the mount's own run came before it.
 */
export function useOnAccountChange(auth: AuthState | null, run: () => void, deps: Inputs): void {
  const latest = useRef(run);
  latest.current = run;
  const lastSignedIn = useRef<boolean | undefined>(undefined);
  const signedIn = auth?.signed_in === true;
  useEffect(() => {
    latest.current();
  }, deps);
  useEffect(() => {
    if (auth === null) return;
    const previous = lastSignedIn.current;
    lastSignedIn.current = signedIn;
    if (previous !== undefined && previous !== signedIn) latest.current();
  }, [auth === null, signedIn]);
}
