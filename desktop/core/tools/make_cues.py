#!/usr/bin/env python3
"""Writes the eight built-in sound cues as 48 kHz mono 16-bit WAV files.

Each cue is a soft tone: a fundamental that glides between the pitches
below, with a quieter second harmonic, shaped by a short raised-cosine
attack and a longer release so that it starts and ends in silence. The
peak is normalised to a fixed, quiet level, well below full scale, so the
cues sit under speech and music.

Run from anywhere:  python3 desktop/core/tools/make_cues.py [out_dir]
The output is deterministic; the committed files are this script's output.
"""

import math
import os
import struct
import sys
import wave

RATE = 48000
# About -37 dB of full scale: audible at the user's chosen volume without
# startling anyone at +15 dB.
PEAK = 451
HARMONIC = 0.3
ATTACK_S = 0.012
DECAY = 0.4
# Fraction of the cue after the attack at which the fade-out begins.
RELEASE_START = 0.6

# name -> (frames, pitch points as (fraction of the cue, Hz))
CUES = {
    "start": (9600, [(0.0, 300.0), (1.0, 420.0)]),
    "stop": (9600, [(0.0, 420.0), (1.0, 300.0)]),
    "done": (12480, [(0.0, 350.0), (1.0, 560.0)]),
    "kept": (11040, [(0.0, 445.0), (1.0, 445.0)]),
    "error": (11520, [(0.0, 260.0), (1.0, 190.0)]),
    "cancel": (6720, [(0.0, 280.0), (1.0, 260.0)]),
    "attention": (12480, [(0.0, 300.0), (1.0, 590.0)]),
    "notify": (12960, [(0.0, 650.0), (0.6, 445.0), (1.0, 490.0)]),
}


def pitch_at(points, t):
    """Frequency at fraction t, gliding geometrically between the points."""
    for (t0, f0), (t1, f1) in zip(points, points[1:]):
        if t <= t1:
            u = 0.0 if t1 == t0 else (t - t0) / (t1 - t0)
            # Smoothstep keeps the glide gentle at both ends.
            u = u * u * (3.0 - 2.0 * u)
            return f0 * (f1 / f0) ** u
    return points[-1][1]


def envelope(i, frames):
    attack = int(ATTACK_S * RATE)
    if i < attack:
        return 0.5 - 0.5 * math.cos(math.pi * i / attack)
    u = (i - attack) / (frames - 1 - attack)
    # A gentle decay, like a soft mallet, then a raised-cosine release that
    # reaches exactly zero on the last frame.
    body = 1.0 - DECAY * u
    if u < RELEASE_START:
        return body
    v = (u - RELEASE_START) / (1.0 - RELEASE_START)
    return body * (0.5 + 0.5 * math.cos(math.pi * v))


def render(frames, points):
    phase = 0.0
    raw = []
    for i in range(frames):
        f = pitch_at(points, i / (frames - 1))
        phase += 2.0 * math.pi * f / RATE
        s = math.sin(phase) + HARMONIC * math.sin(2.0 * phase)
        raw.append(s * envelope(i, frames))
    top = max(abs(s) for s in raw)
    return [int(round(s / top * PEAK)) for s in raw]


def write(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets", "cues")
    os.makedirs(out, exist_ok=True)
    for name, (frames, points) in CUES.items():
        samples = render(frames, points)
        assert samples[0] == 0 and samples[-1] == 0 and len(samples) == frames
        write(os.path.join(out, name + ".wav"), samples)


if __name__ == "__main__":
    main()
