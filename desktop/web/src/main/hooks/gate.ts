import { useState } from "preact/hooks";
import { isLoading, showsOnboarding, type AuthState } from "../shell";
import { useCoreAnswer } from "./core";
import type { Permissions } from "./permissions";

export interface OnboardingFlag {
  /** null until the core answered; a failed answer counts as completed. */
  onboarded: boolean | null;
  /** Onboarding was finished in this window, so it does not show again for a stale flag. */
  finishedNow: boolean;
  finish(): void;
}

export function useOnboardingFlag(): OnboardingFlag {
  const [onboarded, setOnboarded] = useState<boolean | null>(null);
  const [finishedNow, setFinishedNow] = useState(false);
  useCoreAnswer(
    "getOnboardingCompleted",
    (answer) => setOnboarded(answer === true),
    () => setOnboarded(true),
  );
  return {
    onboarded,
    finishedNow,
    finish: () => {
      setOnboarded(true);
      setFinishedNow(true);
    },
  };
}

export interface StartupGate {
  loading: boolean;
  /** Onboarding is due, whether or not this build has the screen. */
  onboardingDue: boolean;
}

/** What the window may show before the main screen: loading until every answer is in, then perhaps onboarding. */
export function startupGate(auth: AuthState | null, permissions: Permissions, flag: OnboardingFlag): StartupGate {
  const gate = { auth, ...permissions, onboarded: flag.onboarded, finishedNow: flag.finishedNow };
  return { loading: isLoading(gate), onboardingDue: showsOnboarding(gate) };
}
