import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { restartApp } from "./exit";
import { checkUpdater, installUpdate, isStoreInstall } from "./install";

type SectionState = "idle" | "checking" | "uptodate" | "available" | "downloading" | "ready" | "failed";

const k_uptodate_ms = 3_000;
const k_failed_ms = 5_000;
const k_error_chars = 200;

/** Checking for and installing an update by hand, for the About tab. */
export function UpdateSection() {
  const core = useCore();
  const [store, setStore] = useState(false);
  const [state, setState] = useState<SectionState>("idle");
  const [version, setVersion] = useState("");
  const [staged, setStaged] = useState<string | null>(null);
  const [error, setError] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    isStoreInstall(core).then((answer) => mounted.current && setStore(answer));
    return () => {
      mounted.current = false;
      clearTimeout(timer.current);
    };
  }, [core]);

  const backToIdleAfter = (ms: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setState("idle");
      setError("");
    }, ms);
  };

  const check = async () => {
    setState("checking");
    try {
      const found = await checkUpdater(core);
      if (!mounted.current) return;
      if (found !== null) {
        setVersion(found.version);
        setState("available");
      } else {
        setState("uptodate");
        backToIdleAfter(k_uptodate_ms);
      }
    } catch (failure) {
      if (!mounted.current) return;
      setError(String(failure));
      setState("failed");
      backToIdleAfter(k_failed_ms);
    }
  };

  const update = async () => {
    const outcome = await installUpdate(core, () => mounted.current && setState("downloading"));
    if (!mounted.current) return;
    switch (outcome.kind) {
      case "gone":
        // The section stays downloading, as the feed no longer offers it.
        return;
      case "staged":
        setVersion(outcome.version);
        setStaged(outcome.path);
        setState("ready");
        return;
      case "installed":
        setVersion(outcome.version);
        setState("ready");
        return;
      case "failed":
        clearTimeout(timer.current);
        setError(outcome.error);
        setState("failed");
    }
  };

  if (store) {
    return (
      <div class="vesk-update-section">
        <p>Updates come from the Microsoft Store.</p>
      </div>
    );
  }
  return (
    <div class="vesk-update-section" aria-live="polite">
      {state === "idle" && (
        <button type="button" class="vesk-btn vesk-btn-link" onClick={() => void check()}>
          Check for updates
        </button>
      )}
      {state === "checking" && <span class="vesk-update-checking font-mono">checking…</span>}
      {state === "uptodate" && <span>You're on the latest version</span>}
      {state === "available" && (
        <>
          <span>
            <span class="font-mono">v{version}</span> available
          </span>
          <button type="button" class="vesk-btn vesk-btn-danger" onClick={() => void update()}>
            Update now
          </button>
        </>
      )}
      {state === "downloading" && <span class="vesk-update-busy">downloading and installing…</span>}
      {state === "ready" &&
        (staged !== null ? (
          <span>
            <span class="font-mono">v{version}</span> is downloaded. Install it with your package manager:{" "}
            <span class="font-mono vesk-update-path">{staged}</span>
          </span>
        ) : (
          <>
            <span>
              <span class="font-mono">v{version}</span> installed
            </span>
            <button type="button" class="vesk-btn vesk-btn-danger" onClick={() => void restartApp(core)}>
              Restart now
            </button>
          </>
        ))}
      {state === "failed" && (
        <>
          <span role="alert">Update failed: {error.slice(0, k_error_chars)}</span>
          <button
            type="button"
            class="vesk-btn vesk-btn-link"
            onClick={() => {
              clearTimeout(timer.current);
              setState("idle");
              setError("");
            }}
          >
            dismiss
          </button>
        </>
      )}
    </div>
  );
}
