#!/usr/bin/env python3
"""Writes the seeds of fuzz_dir_reply: one flag byte, then a datagram as it comes off the wire
(command byte, payload XOR-ed with the default key 0x5A)."""
import os
import sys

KEY = 0x5A
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "dir_reply")
os.makedirs(out, exist_ok=True)

seeds = {
    "register_ok": (0, b"r0;1.1.2;0;"),
    "register_refused": (0, b"r4;1.1.2;0;"),
    "register_disregard": (0, b"r5;1.2.0;7;Update now"),
    "keepalive": (0, b"s1.1.3;60000;1;prompt"),
    "keepalive_junk_timeout": (0, b"s9.9;abc;;"),
    "found_line1": (1, b"gbob@x;Bob;127.0.0.3;7770;0;0"),
    "found_t_line2": (2, b"tbob@x;Bob;10.0.0.1;7770;0;0"),
    "unknown_refer_yes": (1 | 4, b"ebob@x;3"),
    "not_online": (2, b"ebob@x;1"),
    "own_unknown": (0, b"eme@x;3"),
    "presence_on": (0, b"nbob@x;Bob;1.2.3.4;7770;1;0;T1"),
    "presence_off": (0, b"nbob@x;Bob;1.2.3.4;7770;1;2;T2"),
    "presence_short": (0, b"nbob@x"),
    "buddy_ack": (0, b"ume@x"),
    "buddy_retry": (0, b"m0"),
    "change_ok": (0, b"w0"),
    "change_refused": (0, b"w7"),
    "long_fields": (3, b"g" + b"A" * 4000 + b";" + b"B" * 400),
    "semicolons": (3, b"e" + b";" * 300),
    "zero_byte": (1, b"gbob@x\x00;Bob;1.1.1.1"),
    "unknown_cmd": (0, b"Z;;;"),
}
for name, (flags, datagram) in seeds.items():
    wire = datagram[:1] + bytes(b ^ KEY for b in datagram[1:])
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags]) + wire)
sys.exit(0)
