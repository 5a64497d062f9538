import { useEffect, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { k_open_feedback } from "./FeedbackDialog";
import { buttonName } from "./model";
import { k_feedback_changed } from "./Reports";

const k_refresh_ms = 600_000;

/** The header's way into the feedback dialog, with the count of unread replies. */
export function FeedbackButton() {
  const core = useCore();
  const [unread, setUnread] = useState(0);

  useEffect(() => {
    let live = true;
    const refresh = () => {
      core.invoke("meetingsApi", { method: "GET", path: "/feedback", body: null }).then(
        (answer) => {
          const count = (answer as { unread?: unknown } | null)?.unread;
          if (live) setUnread(typeof count === "number" && count > 0 ? count : 0);
        },
        () => live && setUnread(0),
      );
    };
    refresh();
    const timer = setInterval(refresh, k_refresh_ms);
    window.addEventListener("focus", refresh);
    window.addEventListener(k_feedback_changed, refresh);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
      window.removeEventListener(k_feedback_changed, refresh);
    };
  }, [core]);

  return (
    <button
      type="button"
      class="vesk-icon-btn vesk-fb-button"
      title="Send feedback"
      aria-label={buttonName(unread)}
      onClick={() => window.dispatchEvent(new Event(k_open_feedback))}
    >
      <svg viewBox="0 0 20 20" aria-hidden="true">
        <path
          d="M3.5 4.5h13v8.5h-7l-3.5 3v-3h-2.5z"
          fill="none"
          stroke="currentColor"
          stroke-width="1.6"
          stroke-linejoin="round"
        />
      </svg>
      {unread > 0 && <span class="vesk-fb-badge">{unread}</span>}
    </button>
  );
}
