#!/usr/bin/env python3
"""Seeds of fuzz_process_pending_data: byte 0 picks the line's state, the rest is one read."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "corpus", "process_pending_data")
os.makedirs(out, exist_ok=True)


def lqm(t, a, b, c, d):
    return bytes([t, 0, 0, 0]) + struct.pack("<iiii", a, b, c, d)


reads = {
    "caller_id": b"\x01Cy;cy@example.org;1.1.2;",
    "caller_id_odd_version": b"\x01Cy;cy@example.org;999.x.-1;",
    "caller_id_missing_fields": b"\x01Cy",
    "answer": b"\x02Bob;1.1.2;",
    "hold": b"\x03",
    "hold_twice": b"\x03\x03",
    "busy": b"\x04Bob;bob@example.org",
    "chat_crlf_then_lqm": b"\x07hello\r\n" + lqm(9, 127, 20000, 40000, 1),
    "chat_no_line_end": b"\x07" + b"x" * 300,
    "no_answer": b"\x08",
    "lqm_request": lqm(9, 127, 20000, 40000, 1),
    "lqm_reply": lqm(10, 130, 30, 61, 0),
    "lqm_truncated": b"\x09\x00\x00",
    "two_lqm": lqm(9, 1, 2, 3, 4) + lqm(10, 5, 6, 7, 8),
    "remote_gain_up": bytes([11, 0, 0, 0]) + struct.pack("<ii", ord("G"), 1),
    "remote_speaker_down": bytes([11, 0, 0, 0]) + struct.pack("<ii", ord("L"), 0),
    "remote_threshold": bytes([11, 0, 0, 0]) + struct.pack("<ii", ord("H"), 1),
    "conf_caps": b"\x0f",
    "conf_ack": b"\x10" + b"120",
    "conf_request": b"\x11x@y;X;127.0.0.9",
    "conf_caller_id": b"\x14Cy;cy@example.org;1.1.2;",
    "unknown_type": b"\x05abc",
    "garbage": bytes((i * 37 + 11) % 256 for i in range(4068)),
}
for state in range(6):
    for name, read in reads.items():
        with open(os.path.join(out, f"s{state}_{name}"), "wb") as f:
            f.write(bytes([state]) + read)
