/*
 * Pictures and recordings of the screen taken through the web view's own display
 * capture, and the bytes of a blob for the core's draft.
 */

import { k_recording_limit_ms, peakDeviation, recordingType } from "./model";

const k_settle_ms = 250;
const k_frame_ms = 300;
const k_recording_types = ["video/webm;codecs=vp9,opus", "video/webm;codecs=vp8,opus", "video/webm"];

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** A refusal in the system's picker: the user changed their mind, which is no failure. */
export function isRefusal(error: unknown): boolean {
  return error instanceof DOMException && (error.name === "NotAllowedError" || error.name === "AbortError");
}

// The longest wait for the page's next two frames: a page that draws no
// frames (its window unmapped) goes on after this.
const k_frames_limit_ms = 1000;

/** Gives the screen time to repaint without the form (or the window) that just hid: the page's next two frames, then a moment for the display. */
export async function settle(): Promise<void> {
  await new Promise<void>((resolve) => {
    const limit = setTimeout(resolve, k_frames_limit_ms);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(limit);
        resolve();
      }),
    );
  });
  await wait(k_settle_ms);
}

export function canCaptureDisplay(): boolean {
  return typeof navigator.mediaDevices?.getDisplayMedia === "function";
}

export async function bytesOf(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

/** One PNG still of what the user picks, or null when they refuse. Waits first so the dialog is out of the picture. */
export async function captureScreenshot(): Promise<Blob | null> {
  await settle();
  let stream: MediaStream;
  try {
    stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
  } catch (error) {
    if (isRefusal(error)) return null;
    throw error;
  }
  try {
    const video = document.createElement("video");
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    await wait(k_frame_ms);
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext("2d")?.drawImage(video, 0, 0, canvas.width, canvas.height);
    return await new Promise<Blob>((resolve, reject) =>
      canvas.toBlob((blob) => (blob === null ? reject("encode failed") : resolve(blob)), "image/png"),
    );
  } finally {
    for (const track of stream.getTracks()) track.stop();
  }
}

export interface RecordingResult {
  /** The file, or null when the core made the recording and holds it in the draft already. */
  blob: Blob | null;
  type: string;
  duration_ms: number;
  /** True when a microphone track was recorded. */
  voice: boolean;
  /** The loudest microphone sample seen, as a distance from silence (0 to 128). */
  peak: number;
}

export interface ScreenRecording {
  voice: boolean;
  startedAt: number;
  /** Samples the microphone; called on every tick of the recording's clock. */
  sample(): void;
  stop(): void;
  discard(): void;
  /** The recording once it ends, or null when it was discarded. */
  done: Promise<RecordingResult | null>;
}

/** Starts a screen recording, or answers null when the user refuses the picker. */
export async function startScreenRecording(withVoice: boolean): Promise<ScreenRecording | null> {
  let screen: MediaStream;
  try {
    screen = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: 10, width: { max: 1280 } }, audio: false });
  } catch (error) {
    if (isRefusal(error)) return null;
    throw error;
  }
  let mic: MediaStream | null = null;
  if (withVoice) {
    // Without a microphone the picture alone is still worth sending.
    mic = await navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => null);
  }
  const tracks = [...screen.getVideoTracks(), ...(mic?.getAudioTracks() ?? [])];
  let context: AudioContext | null = null;
  let analyser: AnalyserNode | null = null;
  if (mic !== null) {
    context = new AudioContext();
    analyser = context.createAnalyser();
    analyser.fftSize = 512;
    context.createMediaStreamSource(mic).connect(analyser);
  }
  const type = k_recording_types.find((candidate) => MediaRecorder.isTypeSupported(candidate));
  let recorder: MediaRecorder;
  try {
    recorder = new MediaRecorder(new MediaStream(tracks), type === undefined ? undefined : { mimeType: type });
  } catch (error) {
    for (const track of [...screen.getTracks(), ...(mic?.getTracks() ?? [])]) track.stop();
    void context?.close();
    throw error;
  }
  const chunks: Blob[] = [];
  let peak = 0;
  let discarded = false;
  const startedAt = Date.now();
  const samples = new Uint8Array(512);
  const release = () => {
    clearTimeout(limit);
    for (const track of [...screen.getTracks(), ...(mic?.getTracks() ?? [])]) track.stop();
    void context?.close().catch(() => {});
  };
  const done = new Promise<RecordingResult | null>((resolve, reject) => {
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = () => {
      const duration_ms = Date.now() - startedAt;
      release();
      if (discarded) return resolve(null);
      const mime = recordingType(recorder.mimeType);
      resolve({ blob: new Blob(chunks, { type: mime }), type: mime, duration_ms, voice: mic !== null, peak });
    };
    recorder.onerror = (event) => {
      release();
      reject(String((event as Event & { error?: unknown }).error ?? "recorder failed"));
    };
  });
  const stop = () => {
    if (recorder.state !== "inactive") recorder.stop();
  };
  const limit = setTimeout(stop, k_recording_limit_ms);
  // Ending the share from the system's own controls ends the recording too.
  for (const track of screen.getVideoTracks()) track.addEventListener("ended", stop);
  recorder.start(1000);
  return {
    voice: mic !== null,
    startedAt,
    sample: () => {
      if (analyser === null) return;
      analyser.getByteTimeDomainData(samples);
      peak = Math.max(peak, peakDeviation(samples));
    },
    stop,
    discard: () => {
      discarded = true;
      stop();
    },
    done,
  };
}
