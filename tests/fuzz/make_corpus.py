#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets of the telephone (the corpus of each target also
holds what fuzzing found: scripts/fuzz.sh adds it). The input formats are described at the top of
each target's source."""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u16(n):
    return struct.pack("<H", n)


def piece(b):
    return u16(len(b)) + b


def text(t, s):
    return bytes([t]) + s


def binary(t, *values):
    return bytes([t, 0, 0, 0]) + b"".join(struct.pack("<i", v) for v in values)


CALLER_ID = text(1, b"Bob;bob@example.org;1.1.2;")
ANSWER = text(2, b"Bob;1.1.2;")
BUSY = text(4, b"Cy;cy@example.org")
HOLD = bytes([3])
NO_ANSWER = bytes([8])
CHAT = text(7, b"hello\r\n")
LQM = binary(9, 40, 30000, 50000, 1)
LQM_REPLY = binary(10, 40, 45, 76, 0)
REMOTE_AUDIO = binary(11, ord("G"), 1)
CONF_REQUEST = text(17, b"c@example.org;Cy;127.0.0.12")


# ---- fuzz_voice_receive -------------------------------------------------------------------------
def voice(seq, blocks, fill=0x55):
    return struct.pack("<H", seq) + bytes([(fill + i) & 0xFF for i in range(65 * blocks)])


def vd(b, source=0, port=None):
    op = source * 8
    return bytes([op]) + (u16(port) if source == 1 else b"") + piece(b)


def clock(steps):
    return bytes([4, steps])


JITTER = bytes([5])
voice_seeds = {
    "spurt": b"".join(vd(voice(i + 1, 3)) + clock(24) for i in range(8)) + vd(voice(0, 3)),
    "spurt_with_jitter": vd(voice(1, 3)) + vd(voice(2, 3)) + JITTER + clock(60) + vd(voice(3, 3)),
    "port_probe": vd(b"\x01", 1, 40000) + vd(voice(1, 3), 1, 40000) + clock(40),
    "stranger": vd(voice(1, 3), 2) + vd(b"\x01", 2) + vd(voice(2, 3)),
    "short_and_partial": vd(b"") + vd(b"\x01\x02") + vd(voice(5, 0) + b"\x11" * 64)
    + vd(voice(6, 1) + b"\x22" * 10),
    "long": vd(voice(7, 29) + b"\x33" * 20) + vd(voice(8, 33)),
    "flood": bytes([24, 63]) + piece(voice(9, 2)) + clock(63) + JITTER,
    "half_duplex": bytes([6]) + vd(voice(1, 3)) + clock(30) + vd(voice(2, 3)) + bytes([6]),
    "forced_half_duplex_talk": bytes([14]) + vd(voice(1, 3)) + clock(70) + bytes([22])
    + vd(voice(2, 3)) + bytes([22]) + vd(voice(3, 3)) + clock(70) + bytes([14]),
    "jitter_settings": bytes([7, 0]) + vd(voice(1, 3)) + bytes([7, 4]) + vd(voice(2, 3)) + JITTER
    + bytes([7, 1]) + clock(10),
    "sequence_wrap": vd(voice(0xFFFF, 3)) + vd(voice(0, 3)) + vd(voice(1, 3)),
}


# ---- fuzz_voice_lines ---------------------------------------------------------------------------
def ld(b, source=0, port=None):
    return bytes([source * 8]) + (u16(port) if source == 2 else b"") + piece(b)


HELD, CONFERENCE = b"\x00", b"\x01"
lines_seeds = {
    "line2_spurt": HELD + b"".join(ld(voice(i + 1, 3), 1) + clock(24) for i in range(6))
    + ld(voice(0, 3), 1),
    "held_line1_talks": HELD + ld(voice(1, 3), 0) + ld(voice(1, 3), 1) + clock(40),
    "line2_port_probe": HELD + ld(b"\x01", 2, 40000) + ld(voice(1, 3), 2, 40000) + clock(40),
    "conference_interleaved": CONFERENCE + b"".join(
        ld(voice(i + 1, 3), 0) + ld(voice(i + 1, 3, 0x77), 1) + clock(24) for i in range(6)),
    "conference_one_silent": CONFERENCE + ld(voice(1, 3), 0) + clock(60) + ld(voice(2, 3), 0),
    "switch_lines": HELD + bytes([6]) + ld(voice(1, 3), 0) + bytes([14]) + ld(voice(2, 3), 1)
    + bytes([22]) + clock(30),
    "stranger_and_jitter": CONFERENCE + ld(voice(1, 3), 3) + JITTER + bytes([7, 2])
    + ld(voice(2, 3), 1),
}


# ---- fuzz_control_connection --------------------------------------------------------------------
def op(kind, k=0, alt=0):
    return bytes([kind + 12 * k + 48 * alt])


def connect(k=0):
    return op(0, k)


def read(b, k=0):
    return op(1, k) + piece(b)


def join(b, k=0):
    return op(2, k) + piece(b)


def close(k=0, reset=0):
    return op(3, k, reset)


def timer(pick=0):
    return op(4) + bytes([pick])


def answer(line=1):
    return op(5, 0, 1 if line == 2 else 0)


def hang_up(line=1, refuse=False):
    return op(6) + bytes([(1 if line == 2 else 0) | (2 if refuse else 0)])


def far_answers(k=0, accept=True):
    return op(7, k) + bytes([0 if accept else 1])


def dial(k=0):
    return op(8, k)


def line2(k=0):
    return op(9, k)


def button(b):
    return op(11) + bytes([b])


control_seeds = {
    "incoming_talk_hang_up_remote": connect() + read(CALLER_ID) + answer() + read(CHAT)
    + read(HOLD) + read(HOLD) + read(LQM) + read(LQM_REPLY) + read(REMOTE_AUDIO) + close(),
    "incoming_refused": connect() + read(CALLER_ID) + hang_up(refuse=True),
    "incoming_no_answer_timeout": connect() + read(CALLER_ID) + timer(0) + timer(1),
    "incoming_silent_caller": connect() + timer(0) + close(),
    "incoming_hang_up_while_ringing": connect() + read(CALLER_ID) + close(reset=1),
    "busy_second_caller": connect(0) + read(CALLER_ID) + answer() + connect(1)
    + read(text(1, b"Cy;cy@example.org;1.1.2;"), 1) + close(1) + hang_up(),
    "busy_many": connect(0) + read(CALLER_ID) + b"".join(connect(1) + connect(2) + connect(3)
                                                           for _ in range(4)),
    "outgoing_answered": dial(0) + far_answers(0) + read(ANSWER) + read(CHAT) + hang_up(),
    "outgoing_busy": dial(1) + far_answers(1) + read(BUSY, 1),
    "outgoing_no_answer": dial(1) + far_answers(1) + read(NO_ANSWER, 1),
    "outgoing_refused": dial(2) + far_answers(2, accept=False),
    "outgoing_remote_close": dial(0) + far_answers(0) + close(0),
    "line2_conference": connect(0) + read(CALLER_ID) + answer() + line2(1) + far_answers(1)
    + read(ANSWER, 1) + read(CONF_REQUEST, 1) + button(3) + button(0) + hang_up(2),
    "split_reads": connect() + join(CALLER_ID[:5]) + read(CALLER_ID[5:]) + answer()
    + join(LQM[:7]) + read(LQM[7:] + CHAT[:3]) + read(CHAT[3:]),
    "hold_mute_buttons": connect() + read(CALLER_ID) + answer() + button(0) + button(1)
    + read(HOLD) + button(0) + button(1) + op(10) + bytes([40]),
    "caller_id_twice": connect() + read(CALLER_ID + CALLER_ID) + answer() + read(CALLER_ID),
    "answer_to_incoming": connect() + read(ANSWER) + read(CALLER_ID) + answer(),
}


# ---- fuzz_start_files ---------------------------------------------------------------------------
SZ, BIN, DW, NONE, SEALED = range(5)
NAMES = ["Install", "cookie", "name", "email", "pw", "SKNServer", "DIRServer", "InstallDir",
         "Access", "ForceHalfDuplex", "ListPublic", "PublicText", "in", "QuickHelp", "out",
         "level", "saved", "jitter", "updatestamp", "rname", "remail"]


def value(name, form, data):
    return bytes([NAMES.index(name), form]) + piece(data)


start_seeds = {
    "command_call": b"\x00call:Bob;bob@example.org",
    "command_hvn": b"\x00hvn:bob@example.org",
    "command_args": b"\x00-d\x00call:B\xc3\xb6b;b@x\x00more",
    "command_hangup": b"\x00hangup:",
    "command_long": b"\x00call:" + b"N" * 80 + b";" + b"e" * 80,
    "handoff_call": b"\x01call:Bob;bob@example.org\r\nsecond line",
    "handoff_hvn": b"\x01hvn:bob@example.org",
    "handoff_nul": b"\x01call:Bo\x00b;x",
    "handoff_surrogate": b"\x01call:" + b"a" * 49 + "\U0001F600".encode() + b";e",
    "cookie_hex": b"\x02" + b"0123456789ABCDEF" * 2 + b"\n",
    "cookie_crlf": b"\x02deadBEEF\r\nmore",
    "cookie_not_hex": b"\x02hello world",
    "cookie_empty_line": b"\x02\nABCD",
    "settings_typical": b"\x03" + value("name", SZ, b"Ann") + value("email", SZ, b"ann@x.org")
    + value("pw", SEALED, b"secret") + value("in", DW, struct.pack("<I", 30000))
    + value("jitter", DW, struct.pack("<I", 1)) + value("Access", SZ, b"1")
    + value("InstallDir", SZ, b"/tmp/hvn-program"),
    "settings_pw_scrambled": b"\x03" + value("pw", SZ, bytes([5]) + bytes(c ^ 5 for c in b"pass")),
    "settings_pw_plain": b"\x03" + value("pw", SZ, b"plain words"),
    "settings_pw_bad_block": b"\x03" + value("pw", BIN, b"\x01" * 60),
    "settings_pw_dword": b"\x03" + value("pw", DW, b"\x01\x02\x03\x04"),
    "settings_wrong_types": b"\x03" + value("name", DW, b"\x01\x00\x00\x00")
    + value("in", SZ, b"123") + value("cookie", BIN, b"AB") + value("Install", NONE, b""),
    "settings_long_texts": b"\x03" + value("name", SZ, b"n" * 200) + value("email", SZ, b"e" * 300)
    + value("PublicText", SZ, "é".encode() * 100),
}


# ---- fuzz_wav_file ------------------------------------------------------------------------------
def wav(rate=8000, bits=8, channels=1, data=b"\x80" * 800, tag=1, extra=b""):
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8,
                      channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + extra + b"data" \
        + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


wav_seeds = {
    "voice": wav(),
    "stereo16": wav(22050, 16, 2, bytes(range(256)) * 8),
    "odd_chunk": wav(extra=b"LIST" + struct.pack("<I", 3) + b"abc\x00"),
    "truncated_data": wav()[:-300],
    "not_pcm": wav(tag=3),
    "rate_low": wav(rate=999),
    "partial_frame": wav(11025, 16, 2, b"\x01\x02\x03"),
}


# ---- fuzz_sbmixer -------------------------------------------------------------------------------
def card_state(dsp="4.05", base=0x220, regs=None):
    regs = regs or [(i * 7) & 0xFF for i in range(256)]
    lines = ["HALVERN SBMIXER SIMULATED CARD 1", "dsp %s" % dsp, "port %X" % base, "mixer"]
    for row in range(16):
        lines.append("%02X:" % (row * 16) + "".join(" %02X" % r for r in regs[row * 16:row * 16 + 16]))
    return ("\n".join(lines) + "\n").encode()


def sb(flags, args, blaster=b"A220 I5 D1 H5 T6", dsp=b"4.05", state=b""):
    return bytes([flags]) + piece(b"\0".join(args)) + piece(blaster) + piece(dsp) + piece(state)


sb_seeds = {
    "help": sb(1, [b"/?"]),
    "no_args": sb(1, []),
    "set_master": sb(1, [b"/M:10,12"]),
    "sb16_many": sb(7, [b"/M:12", b"/VOC:8,9", b"/CD:3", b"/AGC:ON", b"/TREBLE:4", b"/L"],
                    state=card_state()),
    "sb16_sources": sb(5, [b"/IPLSW:MIC,CD", b"/ADCS:LINE", b"/Q"], state=card_state()),
    "pro": sb(7, [b"/M:7", b"/ADCF:HIGH"], dsp=b"3.01", state=card_state("3.01")),
    "no_blaster": sb(0, [b"/M:1"]),
    "odd_blaster": sb(1, [b"/M:1"], blaster=b"A2x0 T9 Hfff"),
    "bad_dsp": sb(2, [b"/M:1"], dsp=b"9999"),
    "damaged_state": sb(5, [b"/M:1"], state=card_state()[:200]),
}

# Reproducers of faults the targets found (kept under their own names).
repro = {
    "fuzz_voice_receive": {
        # 189 datagrams at once from the peer: the play queue grew without limit.
        "flood_beyond_play_queue": (bytes([24, 62]) + piece(voice(9, 2))) * 3,
        # Datagrams left to read after the input start a spurt and its jitter pause of their own.
        "datagrams_left_after_the_input": bytes([24, 63]) + piece(voice(1, 1)) * 1
        + (bytes([24, 63]) + piece(voice(2, 1))) * 6,
    },
}
for target, seeds in repro.items():
    for name, data in seeds.items():
        with open(os.path.join(root, target, "repro_" + name), "wb") as f:
            f.write(data)

for target, seeds in {"fuzz_voice_receive": voice_seeds, "fuzz_voice_lines": lines_seeds,
                      "fuzz_control_connection": control_seeds,
                      "fuzz_start_files": start_seeds, "fuzz_wav_file": wav_seeds,
                      "fuzz_sbmixer": sb_seeds}.items():
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed_" + name), "wb") as f:
            f.write(data)
