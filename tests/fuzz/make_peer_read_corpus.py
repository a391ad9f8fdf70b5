#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_peer_read: a few inputs per message type.

An input is a sequence of reads, each a 2-byte little-endian length and that many bytes."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_peer_read")


def text(t, s):
    return bytes([t]) + s


def binary(t, *values):
    return bytes([t, 0, 0, 0]) + b"".join(struct.pack("<i", v) for v in values)


def reads(*rs):
    return b"".join(struct.pack("<H", len(r)) + r for r in rs)


lqm = binary(9, 40, 30000, 50000, 1)
reply = binary(10, 40, 45, 76, 0)
seeds = {
    "caller_id": reads(text(1, b"Ann Lee;ann@example.org;1.1.2;")),
    "caller_id_caps": reads(text(1, b"A;a@x;2.0.255;caps")),
    "caller_id_then_lqm": reads(text(1, b"Ann;a@x;1.1.2;"), lqm),
    "answer": reads(text(2, b"Bob;1.1.2;")),
    "answer_no_version": reads(text(2, b"Bob;;")),
    "hold": reads(bytes([3]), bytes([3])),
    "busy": reads(text(4, b"Cy;cy@x.org")),
    "chat": reads(text(7, b"a"), text(7, b"b"), text(7, b"\r\n")),
    "chat_backspace": reads(bytes([7, 8])),
    "chat_swallows_lqm": reads(text(7, b"hi") + lqm),
    "chat_crlf_then_lqm": reads(text(7, b"\r\n") + lqm + reply),
    "no_answer": reads(bytes([8])),
    "lqm_request": reads(lqm, lqm[:10]),
    "lqm_reply": reads(reply + reply + bytes([3])),
    "remote_audio": reads(binary(11, ord("G"), 1), binary(11, ord("L"), 0)[:5]),
    "conf_caps": reads(bytes([15]), text(16, b"220")),
    "conf_request": reads(text(17, b"c@x.org;Cy;127.0.0.3")),
    "conf_caller_id": reads(text(20, b"Dee;d@x;1.1.2;"), text(21, b" ")),
    "conf_joined_start": reads(text(18, b" "), text(22, b" ")),
    "unknown_type": reads(bytes([5, 3]), lqm + bytes([12, 3])),
    "caller_id_long_name": reads(text(1, b"N" * 200 + b";" + b"e" * 100 + b";1.1.2;")),
    "caller_id_bad_version": reads(text(1, b"A;a@x;999.x.-1;")),
    "caller_id_utf8": reads(text(1, b"Jos\xc3\xa9;j@x;1.1.2;")),
    "answer_other_version": reads(text(2, b"Bob;2.10.7;caps")),
    "busy_no_email": reads(text(4, b"Cy")),
    "chat_enter_bell": reads(text(7, b"\x07x\r\n") + bytes([3])),
    "chat_long": reads(text(7, b"z" * 4066)),
    "lqm_request_short": reads(bytes([9, 0, 0, 0, 5])),
    "lqm_reply_then_chat": reads(reply + text(7, b"ok\r\n") + lqm),
    "remote_audio_h": reads(binary(11, ord("H"), 1) + lqm),
    "conf_caps_busy": reads(text(16, b"225"), bytes([15])),
    "conf_request_hostname": reads(text(17, b"c@x;Cy;peer.example.org")),
    "no_answer_then_hold": reads(bytes([8, 3]), bytes([8])),
    "full_read": reads(text(7, b"a" * 4060 + b"\r\n") + bytes([9, 0, 0, 0, 5])),
}
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
