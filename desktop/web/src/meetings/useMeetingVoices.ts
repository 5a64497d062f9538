import { useEffect, useRef, useState } from "preact/hooks";
import { useCore } from "../core/context";
import type { Scheduler } from "../main/scheduler";
import { answerVoice, fetchVoices, nameVoice, undoVoices, type MeetingVoices, type VoiceSpeaker } from "./data";
import { answeredMessage, logStepFailure, namedMessage, readVoicesUntilDone, speakerNumber } from "./detail";
import { isFeatureAbsent, type MeetingView, type StoredMeeting } from "./model";

export interface VoicesMessage {
  text: string;
  undo: boolean;
}

export interface MeetingVoicesState {
  /** Unknown (undefined) until read; null when the service lacks the feature. */
  voices: MeetingVoices | null | undefined;
  message: VoicesMessage | null;
  /** Speakers named in this meeting whose voice the service could not learn yet. */
  namedHere: ReadonlyMap<number, string>;
  nameSpeaker: (key: string, name: string) => void;
  answerGuess: (entry: VoiceSpeaker, yes: boolean) => void;
  undo: () => void;
  dismissNamed: (label: number) => void;
}

/**
 * What the service knows of the voices of the open meeting, and naming its
 * speakers: through the service while it knows voices, else on this computer
 * through `change`. A failed read is tried again every 5 s while the meeting
 * stays open.
 */
export function useMeetingVoices(
  open: MeetingView,
  change: (next: MeetingView, patch: StoredMeeting) => void,
  scheduler: Scheduler,
): MeetingVoicesState {
  const core = useCore();
  const [voices, setVoices] = useState<MeetingVoices | null | undefined>(undefined);
  const [message, setMessage] = useState<VoicesMessage | null>(null);
  const [namedHere, setNamedHere] = useState<ReadonlyMap<number, string>>(new Map());
  // Answers of an earlier meeting's reads must not land on this one.
  const generation = useRef(0);
  const id = open.id;

  const load = (): Promise<void> => {
    const mine = generation.current;
    return fetchVoices(core, id).then(
      (answer) => {
        if (generation.current === mine) setVoices(answer);
      },
      (error: unknown) => {
        if (isFeatureAbsent(error)) {
          if (generation.current === mine) setVoices(null);
          return;
        }
        logStepFailure("speaker names", error);
        throw error;
      },
    );
  };
  const reload = () => void load().catch(() => {});

  useEffect(() => {
    setVoices(undefined);
    setMessage(null);
    setNamedHere(new Map());
  }, [id]);

  useEffect(() => {
    generation.current += 1;
    return readVoicesUntilDone(load, scheduler);
  }, [id, open.status]);

  const setNamed = (label: number, name: string | null) =>
    setNamedHere((named) => {
      const next = new Map(named);
      if (name === null) next.delete(label);
      else next.set(label, name);
      return next;
    });

  const nameSpeaker = (key: string, name: string) => {
    const n = speakerNumber(key);
    // An empty name only clears a local one: the service learns no voice from it.
    if (voices === null || voices === undefined || n === null || name === "") {
      const speakers = { ...open.speakers };
      if (name === "") delete speakers[key];
      else speakers[key] = name;
      change({ ...open, speakers }, { speakers });
      return;
    }
    if (key in open.speakers) {
      const { [key]: _dropped, ...speakers } = open.speakers;
      change({ ...open, speakers }, { speakers });
    }
    nameVoice(core, id, n, name).then(
      (result) => {
        setNamed(n, result === "too_short" ? name : null);
        const text = namedMessage(result, name);
        setMessage(text === null ? null : { text, undo: true });
        reload();
      },
      (error: unknown) => logStepFailure("speaker name", error),
    );
  };

  const answerGuess = (entry: VoiceSpeaker, yes: boolean) => {
    if (yes && entry.from === "conversation") {
      nameSpeaker(`s${entry.label}`, entry.name);
      return;
    }
    answerVoice(core, id, entry.label, entry.person ?? "", yes).then(
      (result) => {
        if (yes) setMessage({ text: answeredMessage(result, entry.name), undo: true });
        reload();
      },
      (error: unknown) => logStepFailure("voice answer", error),
    );
  };

  const undo = () => {
    undoVoices(core).then(
      () => {
        setMessage(null);
        reload();
      },
      (error: unknown) => logStepFailure("voice undo", error),
    );
  };

  return { voices, message, namedHere, nameSpeaker, answerGuess, undo, dismissNamed: (label) => setNamed(label, null) };
}
