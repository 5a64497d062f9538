import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logInfo } from "../log";
import { isMac } from "../main/platform";
import { browserScheduler, type Scheduler } from "../main/scheduler";
import type { OnboardingProps } from "../main/screens";
import { BusyFrame } from "./Frame";
import { FinishStep } from "./FinishStep";
import { HotkeyStep } from "./HotkeyStep";
import { SignInStep } from "./SignInStep";
import { backStep, checkStatus, contextOf, firstStep, hotkeyOf, nextStep, type Status, type Step } from "./steps";
import { TryStep } from "./TryStep";

const k_onboarding_size = { width: 720, height: 520 };
const k_main_size = { width: 800, height: 600 };
const k_main_title = "Vesk";
/** The steps during which the recording pill shows, so the first dictation can be seen. */
const k_unshown_steps: ReadonlySet<Step> = new Set(["mic", "ax", "linux"]);
const k_pill_steps: ReadonlySet<Step> = new Set(["hotkey", "try", "finish"]);

export interface OnboardingScreenProps extends OnboardingProps {
  scheduler?: Scheduler;
}

/** Onboarding: sign-in, hotkey, a first dictation and the finish, each shown while the step rule needs it. */
export function Onboarding({ reason, auth, onboarded, update, onFinished, scheduler = browserScheduler }: OnboardingScreenProps) {
  const core = useCore();
  const [status, setStatus] = useState<Status | null>(null);
  const [step, setStep] = useState<Step | null>(null);
  const signedIn = auth.signed_in;
  const latest = useRef({ signedIn, onboarded });
  latest.current = { signedIn, onboarded };
  const context = (from: Status, signed = latest.current.signedIn) => contextOf(from, signed, isMac(), latest.current.onboarded === true);

  useEffect(() => {
    let live = true;
    core.invoke("setWindowSize", k_onboarding_size).then(() => core.invoke("centerWindow")).catch(() => {});
    logInfo(`[fr] event=first_launch onboarded=${String(onboarded === true)}`);
    void checkStatus(core).then((found) => {
      if (!live) return;
      setStatus(found);
      setStep(firstStep(context(found)));
    });
    return () => {
      live = false;
      if (latest.current.onboarded === true) core.invoke("setPillVisible", { visible: true }).catch(() => {});
      document.title = k_main_title;
      core.invoke("setWindowTitle", { title: k_main_title }).catch(() => {});
      core.invoke("setWindowSize", k_main_size).catch(() => {});
    };
  }, [core]);

  useEffect(() => {
    if (!signedIn && step !== null && step !== "signin") setStep("signin");
  }, [signedIn]);

  useEffect(() => {
    if (step === null) return;
    // The permission and system-check steps have no screen on this platform: the core reports them
    // satisfied, and a core that says otherwise is passed by rather than left on an empty frame.
    if (k_unshown_steps.has(step) && status !== null) return setStep(nextStep(step, context(status)));
    core.invoke("setPillVisible", { visible: k_pill_steps.has(step) }).catch(() => {});
    logInfo(`[fr] event=step_shown step=${step}`);
  }, [step]);

  if (status === null || step === null) return <BusyFrame />;

  const advance = (from: Step, keep: Partial<Status> = {}) => {
    void checkStatus(core).then((found) => {
      const merged = { ...found, ...keep };
      setStatus(merged);
      setStep(nextStep(from, context(merged)));
    });
  };
  const back = (from: Step) => {
    const to = backStep(from, context(status));
    return to === null ? null : () => setStep(to);
  };
  const finish = (autostart: boolean, hide: boolean) => {
    core.invoke("setAutostart", { enabled: autostart }).catch(() => {});
    core.invoke("setOnboardingCompleted", { completed: true }).catch(() => {});
    core.invoke("setPillVisible", { visible: true }).catch(() => {});
    logInfo(`[fr] event=completed launch_at_login=${String(autostart)}`);
    core.invoke("setWindowSize", k_main_size).catch(() => {});
    if (hide) core.invoke("hideWindow").catch(() => {});
    onFinished();
  };
  const hotkey = hotkeyOf(status);

  switch (step) {
    case "signin":
      return (
        <SignInStep
          auth={auth}
          reason={reason}
          update={update}
          nothingLater={nextStep("signin", context(status, true)) === "finish"}
          scheduler={scheduler}
          onAdvance={() => advance("signin")}
        />
      );
    case "hotkey":
      return (
        <HotkeyStep
          hotkey={hotkey}
          scheduler={scheduler}
          onBack={back("hotkey")}
          onNext={(chosen) => {
            setStatus({ ...status, hotkey: chosen });
            setStep("try");
          }}
        />
      );
    case "try":
      return (
        <TryStep
          hotkey={hotkey}
          scheduler={scheduler}
          onBack={() => setStep("hotkey")}
          onSkip={() => setStep("finish")}
          onFinish={(elsewhere) => (elsewhere ? finish(true, true) : setStep("finish"))}
        />
      );
    case "finish":
      return <FinishStep hotkey={hotkey} auth={auth} onFinish={(autostart) => finish(autostart, true)} />;
    default:
      return <BusyFrame />;
  }
}
