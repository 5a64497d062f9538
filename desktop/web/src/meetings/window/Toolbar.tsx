import { formatDuration, recordingClock } from "../model";
import { MeetingLanguageSelect } from "../MeetingLanguageSelect";
import { barPx, k_level_history, levelWord, type LevelTrack } from "./levels";
import type { MeetingWindowModel } from "./live";

interface MeterProps {
  name: string;
  channel: "me" | "them";
  track: LevelTrack;
  paused: boolean;
  dead: boolean;
}

/** One channel's level: the newest value names the meter, the history draws its bars. */
function LevelMeter({ name, channel, track, paused, dead }: MeterProps) {
  const shown = paused ? [] : track.history;
  const m = shown.at(-1) ?? 0;
  const word = levelWord(m, dead);
  // The bars stand still at the bottom until the history has filled up.
  const bars = [...new Array<number>(k_level_history - shown.length).fill(0), ...shown];
  return (
    <span
      class={`mt-meter ${channel}${dead ? " dead" : ""}`}
      role="meter"
      aria-label={`${name}: ${word}`}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(m * 100)}
    >
      <span class="mt-meter-name">{name}</span>
      <span class="mt-bars" aria-hidden="true">
        {bars.map((value, k) => (
          <span key={k} style={{ height: `${barPx(value)}px` }} />
        ))}
      </span>
      {dead && <span class="mt-tag">no sound</span>}
    </span>
  );
}

export function Toolbar({ model }: { model: MeetingWindowModel }) {
  const live = model.live;
  if (live === null) return null;
  const paused = live.state === "paused";
  const elapsed = model.elapsedMs();
  const active = model.input.active;
  return (
    <div class="mt-bar" role="toolbar" aria-label="Meeting">
      <span class={`mt-rec${paused ? " paused" : ""}`} aria-hidden="true" />
      <span class="mt-clock" role="timer" aria-label={`${paused ? "Paused" : "Recording"}, ${formatDuration(elapsed)}`}>
        {recordingClock(paused, elapsed)}
      </span>
      <LevelMeter
        name={model.inPerson ? "Room" : "Me"}
        channel="me"
        track={model.me}
        paused={paused}
        dead={model.meDead}
      />
      {!model.inPerson && (
        <LevelMeter name="Them" channel="them" track={model.them} paused={paused} dead={model.themDead} />
      )}
      {active !== null && (
        <span class="mt-meta mt-mic" title="Microphone (Settings → General → Audio)">
          Mic: {active}
        </span>
      )}
      <span class="mt-bar-grow" />
      {model.language !== null && (
        <MeetingLanguageSelect value={model.language} spoken={model.spoken} onChange={(code) => model.languageChanged(code)} />
      )}
      {paused ? (
        <button type="button" class="mt-btn ghost" onClick={() => model.resume()}>
          Resume
        </button>
      ) : (
        <button type="button" class="mt-btn ghost" onClick={() => model.pause()}>
          Pause
        </button>
      )}
      <button type="button" class="mt-btn primary" onClick={() => model.stop()}>
        End
      </button>
    </div>
  );
}
