#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_hvnd_datagram and fuzz_hvnd_referral.

A datagram input is a sequence of records: a control byte (bits 0-2 the source, bit 7 a tick),
a 2-byte little-endian length and the datagram in clear text. A referral input is four bytes of
cut offsets and the bytes of one connection."""
import os
import struct

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def rec(source, text, tick=0):
    control = source | (0x80 | (tick << 3) if tick else 0)
    return bytes([control]) + struct.pack("<H", len(text)) + text


def reg(email, name, pw, listed=b"0", text=b""):
    return b"r" + email + b";" + name + b";" + pw + b";1.1.2;" + b"c" * 40 + b";" + listed + b";" + text


datagram = {
    "register": rec(0, reg(b"ann@x.com", b"Ann", b"pw")),
    "register_twice_wrong": rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(1, reg(b"ann@x.com", b"M", b"no")),
    "keepalive": rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(0, b"sann@x.com") + rec(4, b"sann@x.com"),
    "lookup": rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(1, b"tann@x.com") + rec(1, b"tnobody@x.com"),
    "presence": rec(1, reg(b"bob@x.com", b"Bob", b"pw")) + rec(1, b"ubob@x.com;ann@x.com;carl@x.com")
    + rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(1, b"vbob@x.com;1", tick=1) + rec(1, b"vbob@x.com;2"),
    "expiry": rec(1, reg(b"bob@x.com", b"Bob", b"pw")) + rec(1, b"ubob@x.com;ann@x.com")
    + rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(1, b"sbob@x.com", tick=15) + rec(1, b"sbob@x.com", tick=15),
    "change": rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(0, b"wann@x.com;Ann;pw;ann2@x.com;Annie;pw;1;Hi")
    + rec(0, b"wann2@x.com;Annie;pw;ann2@x.com;Annie;pw2;0;") + rec(0, b"wann2@x.com;Annie;bad;x@x.com;A;b;0;"),
    "goodbye": rec(0, reg(b"ann@x.com", b"Ann", b"pw")) + rec(0, b"xann@x.com;no") + rec(0, b"xann@x.com;pw"),
    "junk": rec(2, b"\x00\x01\x02") + rec(2, b"z" * 100) + rec(3, b"r" + b";" * 50) + rec(2, b"s" + b"a" * 4000),
    "sql": rec(0, reg(b"x'); DROP TABLE account --", b"\"", b"'")) + rec(1, b"t' OR '1'='1"),
    # owner@x.com: the account fuzz_hvnd_datagram_pg keeps, whose password no input knows.
    "owner_guesses": rec(0, reg(b"owner@x.com", b"Mallory", b"pw", b"0", b"mine"))
    + rec(1, b"wowner@x.com;Owner;pw;mallory@x.com;Mallory;pw;0;mine")
    + rec(2, b"xowner@x.com;") + rec(3, b"towner@x.com") + rec(0, b"sowner@x.com", tick=2),
    "owner_watched": rec(1, reg(b"bob@x.com", b"Bob", b"pw")) + rec(1, b"ubob@x.com;owner@x.com")
    + rec(2, reg(b"owner@x.com", b"Owner", b"")) + rec(1, b"vbob@x.com;1", tick=1),
}

referral_request = bytearray(1024)
referral_request[0:8] = bytes([0x52, 0x53, 0x00, 0x01, 0x52, 0x53, 0x01, 0x00])
referral_request[8:16] = b"Filler01"
referral_request[16:56] = b"0123456789abcdef0123456789abcdef01234567"
referral_request[56:64] = b"Filler02"
referral_request[64:64 + 14] = b"friend@x.com\x00\x00"
referral_request[128:128 + 9] = b"ann@x.com"
referral_request[192:192 + 3] = b"Ann"
referral_request[256:256 + 10] = b"Try it out"
referral_request = bytes(referral_request)

referral = {
    "whole": b"\x00\x00\x00\x00" + referral_request,
    "pieces": struct.pack("<HH", 100, 900) + referral_request,
    "oversized": struct.pack("<HH", 0, 0) + referral_request + b"extra",
    "short": struct.pack("<HH", 3, 7) + referral_request[:600],
    "bad_marker": b"\x00\x00\x00\x00" + b"\x00" + referral_request[1:],
    "unterminated": b"\x00\x00\x00\x00" + referral_request[:64] + b"f" * 64 + referral_request[128:],
}

for name, seeds in (("hvnd_datagram", datagram), ("hvnd_referral", referral)):
    folder = os.path.join(top, name)
    os.makedirs(folder, exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join(folder, seed), "wb") as f:
            f.write(data)
