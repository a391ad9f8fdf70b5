#!/usr/bin/env python3
"""Generates the telephone's sounds: our own tones, 8-bit unsigned mono 8000 Hz WAV files.

    make-sounds.py OUTPUT_FOLDER

Writes ring.wav, mutedring.wav, dial.wav, busy.wav, hangup.wav, on.wav and off.wav. Only the
standard library is used; the output is the same on every run.
"""
import math
import os
import sys
import wave

RATE = 8000


def tone(freqs, seconds, level=0.8, fade=0.008):
    """A sum of sines with short fades at both ends (no clicks), as floats in -1..1."""
    n = int(seconds * RATE)
    f = max(1, int(fade * RATE))
    out = []
    for i in range(n):
        t = i / RATE
        v = sum(math.sin(2 * math.pi * fr * t) for fr in freqs) / len(freqs)
        env = min(1.0, i / f, (n - 1 - i) / f) if n > 1 else 0.0
        out.append(level * env * v)
    return out


def warble(low, high, rate_hz, seconds, level=0.8):
    """A ringer trill: the pitch flips between two tones rate_hz times a second."""
    n = int(seconds * RATE)
    f = int(0.01 * RATE)
    out, phase = [], 0.0
    for i in range(n):
        fr = low if int(i * rate_hz * 2 / RATE) % 2 == 0 else high
        phase += 2 * math.pi * fr / RATE
        env = min(1.0, i / f, (n - 1 - i) / f)
        out.append(level * env * math.sin(phase))
    return out


def chime(freq, seconds, level=0.8, decay=6.0):
    """A struck note: a tone with an overtone that dies away."""
    n = int(seconds * RATE)
    a = int(0.004 * RATE)
    r = int(0.02 * RATE)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, i / a, (n - 1 - i) / r) * math.exp(-decay * t)
        v = 0.8 * math.sin(2 * math.pi * freq * t) + 0.2 * math.sin(2 * math.pi * 2 * freq * t)
        out.append(level * env * v)
    return out


def silence(seconds):
    return [0.0] * int(seconds * RATE)


def write(folder, name, samples):
    data = bytes(max(0, min(255, int(round(128 + 127 * s)))) for s in samples)
    path = os.path.join(folder, name)
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)  # 8-bit WAV samples are unsigned
        w.setframerate(RATE)
        w.writeframes(data)
    os.replace(tmp, path)


def sounds():
    ring_burst = warble(760, 950, 12, 0.45)
    return {
        # Incoming call: two trills, then a pause; looped by the prompt.
        "ring.wav": ring_burst + silence(0.2) + ring_burst + silence(1.9),
        # Ring-back the caller hears: one soft, low tone per cadence.
        "mutedring.wav": tone([400, 450], 1.0, level=0.35) + silence(2.5),
        # Connecting: four quick dual tones rising.
        "dial.wav": sum((tone([f, f * 1.5], 0.09, level=0.6) + silence(0.04)
                         for f in (520, 600, 690, 790)), []),
        # Busy: a buzzy tone, a quarter second on and off; looped.
        "busy.wav": (tone([460, 580], 0.25, level=0.6) + silence(0.25)) * 2,
        # Hang-up: two notes falling.
        "hangup.wav": chime(660, 0.22) + chime(440, 0.35),
        # A speed-dial entry comes online: a rising pair; goes offline: a falling pair.
        "on.wav": chime(587, 0.12, level=0.6, decay=10) + chime(880, 0.25, level=0.6, decay=10),
        "off.wav": chime(880, 0.12, level=0.6, decay=10) + chime(587, 0.25, level=0.6, decay=10),
    }


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, samples in sounds().items():
        write(folder, name, samples)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
