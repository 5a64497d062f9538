import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../../core/context";
import { logInfo } from "../../log";
import { restartApp } from "../../update/exit";
import { checkUpdater, installUpdate, isStoreInstall, type InstallState } from "../../update/install";
import type { Notes } from "../../update/notes";
import type { UpdateOffer } from "../../update/UpdateBanner";
import { pendingWhatsNew, seedWhatsNew } from "../../update/whatsNew";
import type { Scheduler } from "../scheduler";
import { useCoreEvents } from "./core";

const k_check_every_ms = 1_800_000;
/** Gaining focus checks again once this long has passed since the last check. */
const k_focus_check_after_ms = 300_000;

/** What onboarding is handed of an offered update. */
export interface OnboardingUpdateOffer {
  version: string;
  installing: boolean;
  failed: boolean;
  /** Where the verified package waits for the package manager, once it does. */
  staged: string | null;
  install: () => void;
}

export interface UpdateOffers {
  offer: UpdateOffer | null;
  install(): void;
  restart(): void;
  forOnboarding: OnboardingUpdateOffer | null;
}

/**
 * The update feed, checked at mount, every 30 minutes and on focus after five
 * quiet minutes until a version is offered; the offer then stays for this run.
 */
export function useUpdateOffer(scheduler: Scheduler): UpdateOffers {
  const core = useCore();
  const [offer, setOfferState] = useState<UpdateOffer | null>(null);
  const current = useRef<UpdateOffer | null>(null);
  const lastCheck = useRef(0);

  const setOffer = (next: UpdateOffer | null) => {
    current.current = next;
    setOfferState(next);
  };
  const setInstallState = (state: InstallState, fields: Partial<UpdateOffer> = {}) => {
    if (current.current !== null) setOffer({ ...current.current, ...fields, state });
  };

  const check = async () => {
    if (current.current !== null) return;
    lastCheck.current = scheduler.now();
    if (await isStoreInstall(core)) return;
    try {
      const found = await checkUpdater(core);
      if (found === null || current.current !== null) return;
      logInfo(`[update] v${found.version} available`);
      setOffer({ version: found.version, notes: found.notes, state: "available", staged: null });
      core.invoke("setUpdateAvailable", { version: found.version }).catch(() => {});
    } catch (error) {
      logInfo(`[update] check failed (ok if offline): ${String(error)}`);
    }
  };

  const install = async () => {
    if (current.current?.state === "downloading") return;
    const outcome = await installUpdate(core, () => setInstallState("downloading"));
    switch (outcome.kind) {
      case "gone":
        return setInstallState("available");
      case "staged":
        return setInstallState("ready", { staged: outcome.path });
      case "installed":
        return setInstallState("ready", { staged: null });
      case "failed":
        return setInstallState("failed");
    }
  };

  useEffect(() => {
    void check();
    // An offer found while the window is hidden still reaches the tray.
    const timer = scheduler.every(k_check_every_ms, () => void check(), { whileHidden: true });
    const onFocus = () => {
      if (scheduler.now() - lastCheck.current >= k_focus_check_after_ms) void check();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      scheduler.cancel(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [core, scheduler]);

  useCoreEvents({ installUpdate: () => void install() }, []);

  return {
    offer,
    install: () => void install(),
    restart: () => void restartApp(core),
    forOnboarding:
      offer === null
        ? null
        : {
            version: offer.version,
            installing: offer.state === "downloading" || (offer.state === "ready" && offer.staged === null),
            failed: offer.state === "failed",
            staged: offer.state === "ready" ? offer.staged : null,
            install: () => void install(),
          },
  };
}

export interface WhatsNewConditions {
  /** The onboarded flag, null until the core answered. */
  onboarded: boolean | null;
  /** The main view shows, no dictation runs, no meeting records and no update is offered. */
  quiet: boolean;
}

export interface WhatsNew {
  notes: Notes | null;
  dismiss(): void;
}

/** The once-only notice about the new features of this version, looked for whenever the main window opens. */
export function useWhatsNew(scheduler: Scheduler, { onboarded, quiet }: WhatsNewConditions): WhatsNew {
  const [notes, setNotes] = useState<Notes | null>(null);
  const quietNow = useRef(quiet);
  quietNow.current = quiet;

  useEffect(() => {
    if (onboarded !== null) seedWhatsNew(onboarded, scheduler.now());
  }, [onboarded === null]);

  useCoreEvents(
    {
      mainWindowOpened: () => {
        if (!quietNow.current) return setNotes(null);
        const pending = pendingWhatsNew(scheduler.now());
        if (pending !== null) setNotes(pending);
      },
    },
    [scheduler],
  );

  return { notes, dismiss: () => setNotes(null) };
}
