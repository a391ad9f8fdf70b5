#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_hvnd_ice and fuzz_ice_signal.

fuzz_hvnd_ice: records of a control byte (bits 0-1 the source: Ann, Bob, Cy, a stranger; bit 7
a tick), a 2-byte little-endian length and a datagram in clear text.
fuzz_ice_signal: records of a kind byte, a 2-byte little-endian length and the bytes (see the
target's header)."""
import os
import struct

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")

ANN, BOB, CY, STRANGER = b"ann@example.org", b"bob@example.org", b"cy@example.org", b"x@y.z"
CONTROL = (b"aB3+;0123456789abcdefABCDEF/+;1 1 UDP 2015363327 10.1.0.2 45000 typ host,"
           b"2 1 UDP 1679163391 203.0.113.11 34008 typ srflx raddr 10.1.0.2 rport 45000")
VOICE = (b"Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;4 1 UDP 505413887 203.0.113.1 49297 typ relay "
         b"raddr 10.1.0.2 rport 45001,5 1 TCP 1015023359 10.1.0.2 9 typ host tcptype active")
DESC = CONTROL + b";" + VOICE
SRFLX = b"2 1 UDP 1677721855 203.0.113.11 34008 typ srflx raddr 10.1.0.2 rport 45000"
RELAY = b"4 1 UDP 505413887 203.0.113.1 49297 typ relay raddr 10.1.0.2 rport 45001"
MORE = SRFLX + b";" + RELAY + b"," + SRFLX
S1, S2 = b"0123456789abcdef", b"fedcba9876543210"


def rec(source, text, tick=0):
    control = source | (0x80 | (tick << 3) if tick else 0)
    return bytes([control]) + struct.pack("<H", len(text)) + text


hvnd = {
    "offer_answer": rec(0, b"i" + BOB + b";" + S1 + b";o;" + DESC)
    + rec(1, b"i" + ANN + b";" + S1 + b";a;" + DESC),
    "answer_twice": rec(0, b"i" + BOB + b";" + S1 + b";o;" + DESC)
    + rec(1, b"i" + ANN + b";" + S1 + b";a;" + DESC) + rec(1, b"i" + ANN + b";" + S1 + b";a;" + DESC),
    "offer_without_lookup": rec(1, b"i" + ANN + b";" + S2 + b";o;" + DESC)
    + rec(1, b"t" + ANN) + rec(1, b"i" + ANN + b";" + S2 + b";o;" + DESC),
    "lookup_too_old": rec(1, b"s" + BOB, tick=4) + rec(0, b"s" + ANN) + rec(1, b"s" + BOB, tick=4)
    + rec(0, b"s" + ANN) + rec(0, b"i" + BOB + b";" + S2 + b";o;" + DESC, tick=4)
    + rec(0, b"t" + BOB) + rec(0, b"i" + BOB + b";" + S2 + b";o;" + DESC, tick=3),
    "not_capable": rec(2, b"t" + ANN) + rec(2, b"i" + ANN + b";" + S1 + b";o;" + DESC)
    + rec(2, b"c" + CY + b";ice1") + rec(2, b"i" + ANN + b";" + S1 + b";o;" + DESC)
    + rec(0, b"t" + CY) + rec(0, b"i" + CY + b";" + S2 + b";o;" + DESC),
    "stranger": rec(3, b"c" + ANN + b";ice1") + rec(3, b"t" + BOB)
    + rec(3, b"i" + BOB + b";" + S1 + b";o;" + DESC) + rec(3, b"i" + ANN + b";" + S1 + b";a;" + DESC),
    "flood": b"".join(rec(0, b"i" + BOB + b";" + ("%016x" % n).encode() + b";o;" + DESC) for n in range(12))
    + rec(0, b"i" + BOB + b";" + ("%016x" % 99).encode() + b";o;" + DESC, tick=1),
    "bad_descriptions": rec(0, b"i" + BOB + b";" + S1 + b";o;a;b;c;d;e;f")
    + rec(0, b"i" + BOB + b";" + S1 + b";o;" + CONTROL + b";" + b"Zz90;short;")
    + rec(0, b"i" + BOB + b";" + S1 + b";o;" + DESC + b";" + b"x" * 3000)
    + rec(0, b"i" + BOB + b";XYZ;o;" + DESC) + rec(0, b"i" + BOB + b";" + S1 + b";q;" + DESC)
    + rec(0, b"i" + BOB + b";" + S1 + b";o;" + CONTROL + b";Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;" + b",".join([b"1 1 UDP 1 1.2.3.4 5 typ host"] * 13)),
    "capability": rec(0, b"c" + ANN + b";ice1") + rec(1, b"c" + ANN + b";ice1") + rec(2, b"c" + CY + b";ice2")
    + rec(1, b"c" + BOB, tick=2) + rec(1, b"i" + ANN + b";" + S1 + b";o;" + DESC),
    "moved": rec(3, b"r" + BOB + b";Bob;pw;1.1.2;cookie;0;") + rec(0, b"i" + BOB + b";" + S1 + b";o;" + DESC)
    + rec(3, b"c" + BOB + b";ice1") + rec(0, b"t" + BOB) + rec(0, b"i" + BOB + b";" + S2 + b";o;" + DESC)
    + rec(3, b"i" + ANN + b";" + S2 + b";a;" + DESC),
    "trickle": rec(0, b"t" + BOB) + rec(0, b"i" + BOB + b";" + S1 + b";o;" + DESC)
    + rec(0, b"i" + BOB + b";" + S1 + b";t;" + MORE + b";") + rec(1, b"i" + ANN + b";" + S1 + b";t;" + MORE + b";e")
    + rec(1, b"i" + ANN + b";" + S1 + b";a;" + DESC) + rec(1, b"i" + ANN + b";" + S1 + b";t;" + MORE + b";e")
    + rec(0, b"i" + BOB + b";" + S1 + b";t;;;x"),
    "trickle_bounds": rec(0, b"t" + BOB) + rec(0, b"i" + BOB + b";" + S2 + b";o;" + DESC)
    + b"".join(rec(0, b"i" + BOB + b";" + S2 + b";t;" + MORE + b";", tick=1) for _ in range(7))
    + rec(2, b"i" + BOB + b";" + S2 + b";t;" + MORE + b";") + rec(3, b"i" + ANN + b";" + S2 + b";t;;;x")
    + rec(0, b"i" + CY + b";" + S2 + b";t;" + MORE + b";"),
    "trickle_junk": rec(0, b"t" + BOB) + rec(0, b"i" + BOB + b";" + S1 + b";o;" + DESC)
    + rec(0, b"i" + BOB + b";" + S1 + b";t;" + SRFLX + b";;x") + rec(0, b"i" + BOB + b";" + S1 + b";t;;;q")
    + rec(0, b"i" + BOB + b";" + S1 + b";t;" + b",".join([SRFLX] * 13) + b";;")
    + rec(0, b"i" + BOB + b";" + S1 + b";t;" + b"A" * 3100 + b";;") + rec(0, b"i" + BOB + b";" + S1 + b";t"),
}


def write(name, seeds):
    folder = os.path.join(top, name)
    os.makedirs(folder, exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join(folder, seed), "wb") as f:
            f.write(data)



def phone(kind, data=b""):
    return bytes([kind]) + struct.pack("<H", len(data)) + data


REPLY, CALL, REFUSE, LOOP = 0, 1, 2, 3
OFFER = b"i" + BOB + b";Bob;" + S1 + b";o;" + DESC
LOOKUP = b"g" + BOB + b";Bob;203.0.113.12;7770;1;0;;ice1"
telephone = {
    "offer": phone(REPLY, OFFER) + phone(LOOP, b"\x20"),
    "offers_many": b"".join(phone(REPLY, b"i" + BOB + b";Bob;" + ("%016x" % n).encode() + b";o;" + DESC)
                            for n in range(6)) + phone(REPLY, OFFER) + phone(LOOP, b"\x10"),
    "offer_bad": phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";o;a;b;c;d;e;f")
    + phone(REPLY, b"i" + BOB + b";Bob;nosession;o;" + DESC) + phone(REPLY, b"i;;;;")
    + phone(REPLY, b"i" + BOB + b";Bob;" + S2 + b";o;" + CONTROL + b";Zz90;ABCDEFGHIJKLMNOPQRSTUVWX;"
            + b"1 1 UDP 1 999.1.1.1 99999 typ host,1 2 UDP 1 1.2.3.4 5 typ relay,x x x x x x typ y"),
    "call_out": phone(REPLY, LOOKUP) + phone(CALL) + phone(REFUSE) + phone(LOOP, b"\x30")
    + phone(REPLY, b"i" + BOB + b";Bob;$S;a;" + DESC) + phone(LOOP, b"\x20")
    + phone(REPLY, b"i" + BOB + b";Bob;$S;a;" + DESC),
    "call_out_old": phone(REPLY, b"g" + BOB + b";Bob;203.0.113.12;7770;1;0") + phone(CALL) + phone(REFUSE)
    + phone(LOOP, b"\x10"),
    "relays": phone(REPLY, b"c203.0.113.1:3478 10.0.0.1:1 nonsense 1.2.3.4:0;1800000000:ann@example.org;"
                    b"c2VjcmV0;43200") + phone(REPLY, OFFER) + phone(LOOP, b"\x20"),
    "answer_unasked": phone(REPLY, b"i" + BOB + b";Bob;" + S2 + b";a;" + DESC) + phone(LOOP, b"\x05"),
    "offer_trickle": phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";t;" + MORE + b";")
    + phone(REPLY, OFFER) + phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";t;" + MORE + b";e")
    + phone(LOOP, b"\x20") + phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";t;;;x") + phone(LOOP, b"\x10"),
    "call_out_trickle": phone(REPLY, LOOKUP) + phone(CALL) + phone(LOOP, b"\x10")
    + phone(REPLY, b"i" + BOB + b";Bob;$S;t;" + MORE + b";") + phone(REPLY, b"i" + BOB + b";Bob;$S;a;" + DESC)
    + phone(REPLY, b"i" + BOB + b";Bob;$S;t;" + SRFLX + b";;e") + phone(REFUSE) + phone(LOOP, b"\x30"),
    "trickle_bad": phone(REPLY, OFFER) + phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";t;" + SRFLX + b";;x")
    + phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";t;1 1 UDP 1 999.1.1.1 99999 typ host,x x x x x x typ y;;")
    + phone(REPLY, b"i" + BOB + b";Bob;" + S1 + b";t;" + b",".join([SRFLX] * 13) + b";;e")
    + phone(REPLY, b"iyou@x.y;You;" + S1 + b";t;;;x") + phone(LOOP, b"\x10"),
}

write("fuzz_hvnd_ice", hvnd)
write("fuzz_ice_signal", telephone)
