import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import { logError } from "../log";
import {
  barHeight,
  formatDuration,
  k_voice_keep_failed,
  k_voice_limit_ms,
  k_voice_silent,
  k_voice_start_failed,
  voiceError,
  type DraftItem,
} from "./model";

type VoiceState = "idle" | "starting" | "recording" | "stopping" | "transcribing";
type Mark = "done" | "failed" | null;

const k_level_ms = 80;
const k_bars = 18;

export interface VoiceNoteProps {
  item: DraftItem | undefined;
  sending: boolean;
  onError: (text: string | null) => void;
  onReload: () => Promise<void>;
  onTranscript: (text: string) => void;
}

/** The voice note: recorded by the core, written down by the service, played back from the draft. */
export function VoiceNoteRecorder({ item, sending, onError, onReload, onTranscript }: VoiceNoteProps) {
  const core = useCore();
  const [state, setState] = useState<VoiceState>("idle");
  const [mark, setMark] = useState<Mark>(null);
  const [elapsed, setElapsed] = useState(0);
  const [bars, setBars] = useState<number[]>(() => new Array(k_bars).fill(0));
  const stopping = useRef(false);

  useEffect(() => () => void core.invoke("feedbackVoiceCancel").catch(() => {}), [core]);

  const stop = async () => {
    if (stopping.current) return;
    stopping.current = true;
    setState("stopping");
    try {
      let stopped;
      try {
        stopped = await core.invoke("feedbackVoiceStop");
      } catch (error) {
        setState("idle");
        onError(voiceError(error, k_voice_keep_failed));
        return;
      }
      const id = typeof stopped?.id === "string" ? stopped.id : "";
      if (stopped?.silent === true) {
        await core.invoke("feedbackDraftRemove", { id }).catch(() => {});
        await onReload();
        onError(k_voice_silent);
        setState("idle");
        return;
      }
      await onReload();
      setState("transcribing");
      try {
        const text = await core.invoke("feedbackTranscribe", { id });
        if (typeof text === "string" && text.trim() !== "") {
          onTranscript(text);
          setMark("done");
        } else {
          setMark("failed");
        }
      } catch (error) {
        logError(`[feedback] transcription failed: ${String(error)}`);
        setMark("failed");
      }
      setState("idle");
    } finally {
      stopping.current = false;
    }
  };

  useEffect(() => {
    if (state !== "recording") return;
    const timer = setInterval(() => {
      core.invoke("feedbackVoiceLevel").then(
        (answer) => {
          const ms = typeof answer?.elapsed_ms === "number" ? answer.elapsed_ms : 0;
          const level = typeof answer?.level === "number" ? answer.level : 0;
          setElapsed(ms);
          setBars((old) => [...old.slice(1), barHeight(level)]);
          if (ms >= k_voice_limit_ms) void stop();
        },
        () => {},
      );
    }, k_level_ms);
    return () => clearInterval(timer);
  }, [state, core]);

  const record = async () => {
    onError(null);
    setBars(new Array(k_bars).fill(0));
    setMark(null);
    setElapsed(0);
    setState("starting");
    try {
      await core.invoke("feedbackVoiceStart");
      setState("recording");
    } catch (error) {
      setState("idle");
      onError(voiceError(error, k_voice_start_failed));
    }
  };

  const discard = () => {
    core.invoke("feedbackVoiceCancel").catch(() => {});
    setState("idle");
  };

  const remove = async () => {
    if (item === undefined) return;
    await core.invoke("feedbackDraftRemove", { id: item.id }).catch(() => {});
    setMark(null);
    await onReload();
  };

  if (state === "starting" || state === "recording" || state === "stopping") {
    const title = state === "starting" ? "Opening your microphone…" : state === "recording" ? "Listening" : "Finishing…";
    return (
      <div class="vesk-fb-voice vesk-fb-voice-live">
        <button
          type="button"
          class="vesk-fb-stop"
          aria-label="Stop recording"
          disabled={state !== "recording"}
          onClick={() => void stop()}
        >
          <span aria-hidden="true" />
        </button>
        <div class="vesk-fb-voice-main">
          <div class="vesk-fb-voice-title">
            <strong>{title}</strong>
            <span class="vesk-fb-timer" role="timer" aria-label="Recording time">
              {formatDuration(elapsed)} / {formatDuration(k_voice_limit_ms)}
            </span>
          </div>
          <div class="vesk-fb-bars" aria-hidden="true">
            {bars.map((height, index) => (
              <span key={index} style={{ height: `${Math.round(4 + height * 20)}px` }} />
            ))}
          </div>
          <p class="vesk-fb-hint">Say what happened, where, and what you expected. Stop when you're done.</p>
        </div>
        <button type="button" class="vesk-btn vesk-btn-link" onClick={discard}>
          Discard
        </button>
      </div>
    );
  }

  if (item !== undefined) {
    return (
      <VoicePlayer
        item={item}
        status={
          state === "transcribing"
            ? "Writing down what you said…"
            : mark === "done"
              ? "We wrote down what you said below. Fix anything we misheard."
              : mark === "failed"
                ? "We couldn't write it down this time. We still get your voice note; add a line below if you like."
                : "We send your voice note with the report."
        }
        onRecordAgain={() => void record()}
        againDisabled={sending || state === "transcribing"}
        onRemove={() => void remove()}
        removeDisabled={state === "transcribing"}
      />
    );
  }

  return (
    <div class="vesk-fb-voice">
      <button type="button" class="vesk-fb-mic" aria-label="Record a voice note" disabled={sending} onClick={() => void record()}>
        <svg viewBox="0 0 20 20" aria-hidden="true">
          <rect x="7" y="2.5" width="6" height="10" rx="3" fill="none" stroke="currentColor" stroke-width="1.6" />
          <path d="M4.5 10a5.5 5.5 0 0 0 11 0M10 15.5V18" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" />
        </svg>
      </button>
      <div class="vesk-fb-voice-main">
        <strong>Explain it in your own voice</strong>
        <p class="vesk-fb-hint">
          Press the microphone and talk. We write it down for you, and you can edit the text before sending. Up to 3 minutes.
        </p>
      </div>
    </div>
  );
}

interface PlayerProps {
  item: DraftItem;
  status: string;
  onRecordAgain: () => void;
  againDisabled: boolean;
  onRemove: () => void;
  removeDisabled: boolean;
}

function VoicePlayer({ item, status, onRecordAgain, againDisabled, onRemove, removeDisabled }: PlayerProps) {
  const core = useCore();
  const [url, setUrl] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const audio = useRef<HTMLAudioElement>(null);
  const length = item.duration_ms ?? 0;

  useEffect(() => {
    let made: string | null = null;
    let live = true;
    setUrl(null);
    core.invoke("feedbackDraftBytes", { id: item.id }).then(
      (bytes) => {
        if (!live) return;
        made = URL.createObjectURL(new Blob([bytes], { type: item.mime || "audio/wav" }));
        setUrl(made);
      },
      (error) => logError(`[feedback] voice preview failed: ${String(error)}`),
    );
    return () => {
      live = false;
      if (made !== null) URL.revokeObjectURL(made);
    };
  }, [core, item.id]);

  const toggle = () => {
    const element = audio.current;
    if (element === null) return;
    if (element.paused) void element.play().catch(() => {});
    else element.pause();
  };

  const shown = playing || position > 0 ? position : length;
  return (
    <div class="vesk-fb-voice">
      <button
        type="button"
        class="vesk-fb-mic"
        aria-label={playing ? "Pause voice note" : "Play voice note"}
        disabled={url === null}
        onClick={toggle}
      >
        <svg viewBox="0 0 20 20" aria-hidden="true">
          {playing ? <path d="M7 5v10M13 5v10" stroke="currentColor" stroke-width="2" /> : <path d="M7 5l8 5-8 5z" fill="currentColor" />}
        </svg>
      </button>
      {url !== null && (
        <audio
          ref={audio}
          src={url}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => {
            setPlaying(false);
            setPosition(0);
          }}
          onTimeUpdate={(event) => setPosition(event.currentTarget.currentTime * 1000)}
        />
      )}
      <div class="vesk-fb-voice-main">
        <div class="vesk-fb-voice-title">
          <strong>Your voice note</strong>
          <span class="vesk-fb-timer">
            {formatDuration(shown)} / {formatDuration(length)}
          </span>
        </div>
        <div class="vesk-fb-progress" aria-hidden="true">
          <span style={{ width: `${length > 0 ? Math.min(100, (position / length) * 100) : 0}%` }} />
        </div>
        <p class="vesk-fb-hint">{status}</p>
        <div class="vesk-fb-voice-actions">
          <button type="button" class="vesk-btn vesk-btn-link" disabled={againDisabled} onClick={onRecordAgain}>
            Record again
          </button>
          <button type="button" class="vesk-btn vesk-btn-link" aria-label="Remove voice note" disabled={removeDisabled} onClick={onRemove}>
            Remove
          </button>
        </div>
      </div>
    </div>
  );
}
