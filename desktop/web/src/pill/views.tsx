// What the pill shows in each state. Every outside text is rendered as text.

import type { ComponentChildren } from "preact";
import { errorLabel, textWasCopied } from "../main/dictationErrors";
import { hotkeyLabel } from "../main/labels";
import type { OfferAction, PillMachine, PillView } from "./machine";
import { k_bar_count } from "./meter";
import {
  alternativeMic,
  formatElapsed,
  k_paste_keys,
  k_product_name,
  meetingLanguageName,
  meetingLanguageText,
  shortLanguageCode,
  wordsText,
  type CallOffer,
} from "./texts";

export type BarRef = (element: HTMLElement | null) => void;

/** The look class of the pill: compact dot, light or dark, with its state's accents. */
export function pillClasses(view: PillView): string {
  const classes = ["vesk-pill", `vesk-pill--${view.status}`];
  switch (view.status) {
    case "idle":
      classes.push(view.hovered ? "vesk-pill--light vesk-pill--lifted" : "vesk-pill--compact");
      if (!view.hovered && view.near) classes.push("vesk-pill--near");
      break;
    case "error":
      classes.push(textWasCopied(view.errorKind) ? "vesk-pill--dark" : "vesk-pill--light vesk-pill--alert");
      break;
    case "too-short":
    case "unchanged":
    case "call":
      classes.push("vesk-pill--light");
      break;
    default:
      classes.push("vesk-pill--dark");
      break;
  }
  return classes.join(" ");
}

function stop(action: () => void) {
  return (event: Event) => {
    event.stopPropagation();
    action();
  };
}

function Key({ dark, children }: { dark?: boolean; children: ComponentChildren }) {
  return <kbd class={dark ? "vesk-pill-kbd vesk-pill-kbd--dark" : "vesk-pill-kbd"}>{children}</kbd>;
}

function Check() {
  return (
    <svg class="vesk-pill-check" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M2.5 6.3 5 8.7 9.6 3.6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

function MutedMic() {
  return (
    <svg class="vesk-pill-nomic" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
      <rect x="5" y="1.5" width="4" height="7" rx="2" fill="none" stroke="currentColor" stroke-width="1.3" />
      <path d="M3 6.8a4 4 0 0 0 8 0M7 10.8v1.8" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" />
      <path d="M2 2 12 12" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" />
    </svg>
  );
}

function TranslateTag({ label, machine }: { label: string; machine: PillMachine }) {
  return (
    <button type="button" class="vesk-pill-tag" aria-label="Change translation" onClick={stop(() => machine.translateTagClick())}>
      {label}
    </button>
  );
}

function Idle({ view, machine }: { view: PillView; machine: PillMachine }) {
  if (!view.hovered) return <span class="vesk-pill-dot" />;
  return (
    <>
      <span>{view.toggleMode ? "tap" : "hold"}</span>
      <Key>{hotkeyLabel(view.hotkey)}</Key>
      <span>to dictate</span>
      {view.translateLabel !== undefined && (
        <>
          <span class="vesk-pill-sep">·</span>
          <TranslateTag label={view.translateLabel} machine={machine} />
        </>
      )}
    </>
  );
}

function Recording({ view, machine, bars }: { view: PillView; machine: PillMachine; bars: readonly BarRef[] }) {
  const time = <span class="vesk-pill-time">{formatElapsed(view.elapsedMs)}</span>;
  if (view.noSound) {
    return (
      <>
        <MutedMic />
        {time}
        <span class="vesk-pill-sep">·</span>
        <span class="vesk-pill-italic vesk-pill-warn">no sound — check the mic</span>
      </>
    );
  }
  const code = shortLanguageCode(view.language);
  return (
    <>
      <span class="vesk-pill-bars" aria-hidden="true">
        {bars.slice(0, k_bar_count).map((ref, k) => (
          <span key={k} class="vesk-pill-bar" ref={ref} />
        ))}
      </span>
      {time}
      {view.translateLabel !== undefined ? (
        <>
          <span class="vesk-pill-sep">·</span>
          <TranslateTag label={view.translateLabel} machine={machine} />
        </>
      ) : (
        code !== undefined && (
          <>
            <span class="vesk-pill-sep">·</span>
            <span class="vesk-pill-code">{code}</span>
          </>
        )
      )}
      <span class="vesk-pill-esc">esc</span>
    </>
  );
}

function Processing({ view }: { view: PillView }) {
  if (!view.showDots) return null;
  return (
    <>
      <span class="vesk-pill-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
      <span class="vesk-pill-italic">writing…</span>
    </>
  );
}

function ErrorContent({ view }: { view: PillView }) {
  const { label, hint } = errorLabel(view.errorKind, view.toggleMode);
  if (textWasCopied(view.errorKind)) {
    return (
      <>
        <span class="vesk-pill-italic">{label}</span>
        <Key dark>{k_paste_keys}</Key>
      </>
    );
  }
  return (
    <>
      <span class="vesk-pill-italic">{label}</span>
      {hint !== undefined && <span class="vesk-pill-hint">{hint}</span>}
    </>
  );
}

function Chip({ first, title, action, machine, children }: {
  first: boolean;
  title?: string;
  action: OfferAction;
  machine: PillMachine;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={first ? "vesk-pill-chip vesk-pill-chip--primary" : "vesk-pill-chip"}
      title={title}
      onClick={stop(() => machine.offerAction(action))}
    >
      {children}
    </button>
  );
}

function Offer({ offer, view, machine }: { offer: CallOffer; view: PillView; machine: PillMachine }) {
  if (offer.kind === "unheard") {
    const alternative = alternativeMic(offer);
    return (
      <>
        <span class="vesk-pill-italic vesk-pill-nowrap">
          can't hear you{alternative === undefined && offer.device ? ` · ${offer.device}` : ""}
        </span>
        {alternative !== undefined && (
          <Chip first title={`Record your side from ${alternative}`} action="switch mic" machine={machine}>
            {`use ${alternative}`}
          </Chip>
        )}
        <Chip first={alternative === undefined} action="unheard ok" machine={machine}>
          ok
        </Chip>
      </>
    );
  }
  if (offer.kind === "start") {
    const language = view.meetingLanguage;
    return (
      <>
        <span class="vesk-pill-italic vesk-pill-nowrap">{`${offer.app} call`}</span>
        <Chip first action="take notes" machine={machine}>
          take notes
        </Chip>
        {language !== undefined && (
          <button
            type="button"
            class="vesk-pill-lang"
            aria-label={meetingLanguageName(language.value)}
            title={`Language ${k_product_name} transcribes the meeting in (click to change)`}
            onClick={stop(() => machine.meetingLanguageClick())}
          >
            {meetingLanguageText(language.value)}
          </button>
        )}
        <Chip first={false} action="not now" machine={machine}>
          not now
        </Chip>
      </>
    );
  }
  return (
    <>
      <span class="vesk-pill-italic vesk-pill-nowrap">call ended</span>
      <Chip first action="stop notes" machine={machine}>
        stop notes
      </Chip>
      <Chip first={false} action="keep recording" machine={machine}>
        keep
      </Chip>
    </>
  );
}

export function PillContent({ view, machine, bars }: { view: PillView; machine: PillMachine; bars: readonly BarRef[] }) {
  switch (view.status) {
    case "idle":
      return <Idle view={view} machine={machine} />;
    case "recording":
      return <Recording view={view} machine={machine} bars={bars} />;
    case "processing":
      return <Processing view={view} />;
    case "done":
      return (
        <>
          {view.pasted && <Check />}
          <span>{`${view.pasted ? "pasted" : "sent"} · ${wordsText(view.wordCount)}`}</span>
        </>
      );
    case "error":
      return <ErrorContent view={view} />;
    case "too-short":
      return (
        <>
          <span>hold a little longer</span>
          <Key>{hotkeyLabel(view.hotkey)}</Key>
        </>
      );
    case "unchanged":
      return <span>no changes needed</span>;
    case "rewritten":
      return (
        <>
          <Check />
          <span>rewritten</span>
          <span class="vesk-pill-undo">undo</span>
        </>
      );
    case "call":
      return view.shownOffer === undefined ? (
        <Idle view={view} machine={machine} />
      ) : (
        <Offer offer={view.shownOffer} view={view} machine={machine} />
      );
  }
}
