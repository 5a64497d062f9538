import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import type { TabProps } from "../settings/tabs";
import { Select } from "../settings/controls";
import { k_pricing_url } from "../windows/MainWindow";
import {
  deleteAccount,
  errorText,
  k_nothing_unsent,
  signOut,
  signOutCheck,
  unsentSummary,
  type UnsentSummary,
} from "./account";
import {
  accountView,
  memberSince,
  planLine,
  reloadedProfile,
  UnsentProfileFields,
  usagePercent,
  type AccountView,
  type Profile,
  type ProfileField,
} from "./profile";
import { Avatar } from "./Avatar";

const k_roles = ["developer", "sales", "marketing", "management"] as const;
const k_style_options = [
  { value: "", label: "Style" },
  { value: "formal", label: "Formal" },
  { value: "casual", label: "Casual" },
  { value: "concise", label: "Concise" },
  { value: "technical", label: "Technical" },
];
const k_language_options = [
  { value: "", label: "Language" },
  { value: "English", label: "English" },
  { value: "German", label: "German" },
  { value: "auto", label: "Auto-detect" },
];
const k_profile_texts: ReadonlyArray<{ key: "bio" | "customInstructions"; label: string; placeholder: string }> = [
  { key: "bio", label: "About you", placeholder: "Tell Vesk about yourself — used to tune dictation." },
  { key: "customInstructions", label: "Custom rules", placeholder: "Custom rules — e.g. British English." },
];
/** Typing in a profile text waits this long after the last key before it is sent. */
const k_profile_typing_ms = 500;
const k_hotkey_result_ms = 4_000;

/** Runs `load` at mount and whenever the window gains focus. */
function useOnFocus(load: () => void) {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    const run = () => latest.current();
    run();
    window.addEventListener("focus", run);
    return () => window.removeEventListener("focus", run);
  }, []);
}

function Permission({ name, granted, onOpen }: { name: string; granted: boolean; onOpen: () => void }) {
  return (
    <div class="vesk-setting-row">
      <div class="vesk-setting-text">
        <div class="vesk-setting-label">{name}</div>
      </div>
      <div class="vesk-setting-control vesk-permission">
        <span class={granted ? "vesk-permission-mark is-granted" : "vesk-permission-mark"} aria-hidden="true">
          {granted ? "✓" : "○"}
        </span>
        <span>{granted ? "Granted" : "Not granted"}</span>
        {!granted && (
          <button type="button" class="vesk-btn" onClick={onOpen}>
            Open Settings
          </button>
        )}
      </div>
    </div>
  );
}

type SignOutDialog = { kind: "closed" } | { kind: "recording" } | { kind: "confirm"; summary: UnsentSummary; error: string | null; busy: boolean };

function SignOut({ onSignedOut }: { onSignedOut: () => void }) {
  const core = useCore();
  const [dialog, setDialog] = useState<SignOutDialog>({ kind: "closed" });
  const cancel = useRef<HTMLButtonElement>(null);
  const open = dialog.kind !== "closed";

  useEffect(() => {
    if (open) cancel.current?.focus();
  }, [dialog.kind]);

  const ask = async () => {
    const summary = await signOutCheck(core).catch(() => k_nothing_unsent);
    setDialog(summary.recording ? { kind: "recording" } : { kind: "confirm", summary, error: null, busy: false });
  };
  const confirm = async (summary: UnsentSummary) => {
    setDialog({ kind: "confirm", summary, error: null, busy: true });
    try {
      await signOut(core, true);
      setDialog({ kind: "closed" });
      onSignedOut();
    } catch (error) {
      setDialog({ kind: "confirm", summary, error: errorText(error), busy: false });
    }
  };
  const close = () => setDialog({ kind: "closed" });
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    // Handled here, so the settings screen does not go back as well.
    event.preventDefault();
    close();
  };

  const unsent = dialog.kind === "confirm" ? unsentSummary(dialog.summary) : "";
  return (
    <>
      <button type="button" class="vesk-btn" onClick={() => void ask()}>
        Sign out
      </button>
      {dialog.kind === "recording" && (
        <div class="vesk-account-dialog" role="alertdialog" aria-modal="true" aria-label="Sign out of Vesk?" onKeyDown={onKeyDown}>
          <div class="vesk-account-dialog-card">
            <p>A meeting is recording. End the meeting first, then sign out.</p>
            <div class="vesk-account-dialog-buttons">
              <button type="button" class="vesk-btn" ref={cancel} onClick={close}>
                OK
              </button>
            </div>
          </div>
        </div>
      )}
      {dialog.kind === "confirm" && (
        <div class="vesk-account-dialog" role="alertdialog" aria-modal="true" aria-label="Sign out of Vesk?" onKeyDown={onKeyDown}>
          <div class="vesk-account-dialog-card">
            <h3 class="vesk-account-dialog-title italic">Sign out of Vesk?</h3>
            <p>
              Your dictations stay in your Vesk account. This computer forgets them, with its recordings and meetings, so the next person to
              sign in starts empty.
            </p>
            {unsent !== "" && <p class="vesk-account-warning">{`Not in your account yet: ${unsent}. Vesk tries to send them first; what doesn't get through is lost.`}</p>}
            {dialog.error !== null && (
              <p class="vesk-account-error" role="alert">
                {dialog.error}
              </p>
            )}
            <div class="vesk-account-dialog-buttons">
              <button type="button" class="vesk-btn" ref={cancel} onClick={close}>
                Cancel
              </button>
              <button type="button" class="vesk-btn vesk-btn-danger" disabled={dialog.busy} onClick={() => void confirm(dialog.summary)}>
                {unsent !== "" ? "Sign out anyway" : "Yes, sign out"}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}

const k_delete_word = "DELETE";

export function DeleteAccountBox({ onDeleted }: { onDeleted: (result: "pending" | "deleted") => void }) {
  const core = useCore();
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const close = () => {
    setOpen(false);
    setTyped("");
    setError(null);
  };
  const run = async () => {
    setRunning(true);
    setError(null);
    try {
      const result = await deleteAccount(core);
      close();
      onDeleted(result);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning(false);
    }
  };

  if (!open) {
    return (
      <button type="button" class="vesk-btn vesk-btn-danger" onClick={() => setOpen(true)}>
        Delete account
      </button>
    );
  }
  return (
    <div class="vesk-delete-box" role="group" aria-label="Delete account">
      <p class="vesk-delete-title">Delete your Vesk account?</p>
      <p class="vesk-setting-description">
        This deletes your account and everything we store for it, right away: your dictation history, shared recordings, meetings (transcripts,
        notes and audio), the terms you added to your team's glossary, your settings and usage. On this computer, your history, recordings and
        meetings are removed too. You will be signed out and cannot sign in with this account again. This cannot be undone.
      </p>
      <label class="vesk-delete-field">
        <span>Type DELETE to confirm</span>
        <input type="text" autocomplete="off" spellcheck={false} value={typed} onInput={(event) => setTyped(event.currentTarget.value)} />
      </label>
      <p class="vesk-account-error" role="alert">
        {error ?? ""}
      </p>
      <div class="vesk-account-dialog-buttons">
        <button type="button" class="vesk-btn vesk-btn-danger" disabled={typed !== k_delete_word || running} onClick={() => void run()}>
          {running ? "Deleting…" : "Delete account"}
        </button>
        <button type="button" class="vesk-btn" onClick={close}>
          Cancel
        </button>
      </div>
    </div>
  );
}

/** The account tab: who is signed in, the plan, roles and writing profile, sign-out, deletion, permissions. */
export function AccountTab({ shell, scheduler }: TabProps) {
  const core = useCore();
  const [view, setView] = useState<AccountView>(() => accountView(null));
  const [roles, setRoles] = useState<string[]>([]);
  const [profile, setProfile] = useState<Profile>(view.profile);
  const [microphone, setMicrophone] = useState(true);
  const [accessibility, setAccessibility] = useState(true);
  const [hotkeyResult, setHotkeyResult] = useState<boolean | null>(null);
  const [imageFailed, setImageFailed] = useState(false);
  const typing = useRef<number | undefined>(undefined);
  const shownResult = useRef<number | undefined>(undefined);
  // The profile as shown, for a send that goes out after later renders.
  const shownProfile = useRef(profile);
  const unsent = useRef(new UnsentProfileFields());

  const showProfile = (next: Profile) => {
    shownProfile.current = next;
    setProfile(next);
  };

  useOnFocus(() => {
    // A field sent while this reload runs may come back with its old value as well.
    const unsentAtStart = unsent.current.now();
    const reload = (loaded: Profile) => {
      const kept = new Set([...unsentAtStart, ...unsent.current.now()]);
      showProfile(reloadedProfile(shownProfile.current, loaded, kept));
    };
    core.invoke("getAccountInfo").then(
      (answer) => {
        const next = accountView(answer);
        setView(next);
        setRoles(next.roles);
        reload(next.profile);
      },
      () => {
        const empty = accountView(null);
        setView(empty);
        setRoles([]);
        reload(empty.profile);
      },
    );
    core.invoke("checkMicrophonePermission").then((word) => setMicrophone(word === "granted"), () => {});
    core.invoke("checkAccessibility").then((granted) => setAccessibility(granted === true), () => {});
  });
  useEffect(
    () => () => {
      // A typed edit still waiting for its pause goes out now: leaving the tab must not lose it.
      if (typing.current !== undefined) {
        scheduler.cancel(typing.current);
        sendProfile();
      }
      scheduler.cancel(shownResult.current);
    },
    [],
  );

  // Sends the profile as it is shown at the time, with what a reload brought in the meantime.
  const sendProfile = () => {
    typing.current = undefined;
    const answered = unsent.current.send();
    void core.invoke("setUserProfile", shownProfile.current).then(answered, answered);
  };
  const editProfile = (patch: Partial<Profile>, typed: boolean) => {
    showProfile({ ...shownProfile.current, ...patch });
    unsent.current.edited(Object.keys(patch) as ProfileField[]);
    scheduler.cancel(typing.current);
    typing.current = undefined;
    if (typed) typing.current = scheduler.after(k_profile_typing_ms, sendProfile);
    else sendProfile();
  };
  const toggleRole = (role: string) => {
    const next = roles.includes(role) ? roles.filter((other) => other !== role) : [...roles, role];
    setRoles(next);
    // A failed role change goes to the page's handler of unhandled failures; the new roles stay shown.
    void core.invoke("setUserRoles", { roles: next }).then(() => core.invoke("getGlossary").catch(() => {}));
  };
  const testHotkey = () => {
    core.invoke("testHotkeyTap").then(
      (works) => show(works === true),
      () => show(false),
    );
    function show(works: boolean) {
      setHotkeyResult(works);
      scheduler.cancel(shownResult.current);
      shownResult.current = scheduler.after(k_hotkey_result_ms, () => setHotkeyResult(null));
    }
  };

  const percent = usagePercent(view);
  const since = memberSince(view.createdAt);
  const free = view.limit !== null;

  return (
    <div class="vesk-settings-rows vesk-account">
      <section class="vesk-settings-card" aria-label="Account">
        <h3 class="vesk-card-heading">Account</h3>
        <div class="vesk-account-who">
          <Avatar imageUrl={imageFailed ? null : view.imageUrl} initials={view.avatarInitials} onFailed={() => setImageFailed(true)} />
          <div class="vesk-account-names">
            <div class="vesk-account-name italic">{view.displayName}</div>
            <div class="vesk-setting-description">{view.email}</div>
            {since !== null && <div class="vesk-setting-description">{since}</div>}
          </div>
        </div>
        <div class="vesk-account-plan">
          <span>{planLine(view)}</span>
          {free && view.used >= view.limit! && (
            <button type="button" class="vesk-btn vesk-btn-link" onClick={() => core.invoke("openUrl", { url: k_pricing_url }).catch(() => {})}>
              See plans
            </button>
          )}
          <span class="vesk-badge">{view.tier}</span>
        </div>
        {percent !== null && (
          <div class="vesk-usage" role="progressbar" aria-label="Words this month" aria-valuenow={Math.round(percent)} aria-valuemin={0} aria-valuemax={100}>
            <span class="vesk-usage-fill" style={{ width: `${percent}%` }} />
          </div>
        )}
      </section>

      <section class="vesk-settings-card" aria-label="Your roles">
        <h3 class="vesk-card-heading">Your roles</h3>
        <p class="vesk-setting-description">Vesk corrects role-specific vocabulary based on your selection.</p>
        <div class="vesk-chips">
          {k_roles.map((role) => (
            <button key={role} type="button" class="vesk-chip vesk-role" aria-pressed={roles.includes(role)} onClick={() => toggleRole(role)}>
              {role}
            </button>
          ))}
        </div>
      </section>

      <section class="vesk-settings-card" aria-label="Writing profile">
        <h3 class="vesk-card-heading">Writing profile</h3>
        <p class="vesk-setting-description">Shapes all transcriptions and rewrites.</p>
        <div class="vesk-profile-selects">
          <Select label="Style" value={profile.writingStyle} options={k_style_options} onChange={(value) => editProfile({ writingStyle: value }, false)} />
          <Select label="Language" value={profile.language} options={k_language_options} onChange={(value) => editProfile({ language: value }, false)} />
        </div>
        {k_profile_texts.map(({ key, label, placeholder }) => (
          <textarea
            key={key}
            class={profile[key] === "" ? "vesk-profile-text is-empty" : "vesk-profile-text"}
            rows={2}
            aria-label={label}
            placeholder={placeholder}
            value={profile[key]}
            onInput={(event) => editProfile({ [key]: event.currentTarget.value }, true)}
          />
        ))}
      </section>

      <section class="vesk-settings-card vesk-account-actions" aria-label="Session">
        <SignOut onSignedOut={shell.onSignedOut} />
        <DeleteAccountBox onDeleted={shell.onAccountDeleted} />
      </section>

      <section class="vesk-settings-card" aria-label="Permissions">
        <h3 class="vesk-card-heading">Permissions</h3>
        <Permission name="Microphone" granted={microphone} onOpen={() => core.invoke("openMicrophoneSettings").catch(() => {})} />
        <Permission name="Accessibility" granted={accessibility} onOpen={() => core.invoke("openAccessibilitySettings").catch(() => {})} />
      </section>

      <section class="vesk-settings-card" aria-label="Test hotkey">
        <h3 class="vesk-card-heading">Test hotkey</h3>
        <div class="vesk-account-plan">
          <button type="button" class="vesk-btn" onClick={testHotkey}>
            Test hotkey
          </button>
          {hotkeyResult !== null && <span role="status">{hotkeyResult ? "Hotkey works!" : "Hotkey not detected — try restart."}</span>}
        </div>
      </section>
    </div>
  );
}
