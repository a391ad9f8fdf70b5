#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_download, fuzz_start_lists and fuzz_chat_text (the input
formats are described at the top of each target's source)."""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u16(n):
    return struct.pack("<H", n)


def download(flags, size, stamp=7, seed=3, partial=None, controls=b""):
    b = bytes([flags]) + u16(size) + bytes([stamp, seed])
    if flags & 2:
        b += u16(partial)
    return b + controls


def piece(data):
    return u16(len(data)) + data


TRUE, REFUSE, RESET = 0x00, 0x02, 0x03
SPLIT4, KEEP_OPEN = 0x60, 0x80
RAW, ERROR, ODD_INFO, EXTRA = 4 << 2, 5 << 2, 6 << 2, 7 << 2

seeds = {
    "fuzz_download": {
        "seed_telephone_whole_file": download(0x10, 2500),
        "seed_updater_whole_file": download(0x01, 2500),
        "seed_resume_partial_file": download(0x02, 2500, partial=1000),
        "seed_partial_longer_than_file": download(0x02, 100, partial=2000),
        "seed_foreign_partial_file": download(0x02, 600, partial=0x8000 | 40,
                                              controls=b"x" * 40),
        "seed_pieces_during_call": download(0x04, 700),
        "seed_lookup_fails": download(0x08, 700),
        "seed_refused_reset_then_split": download(0x30, 1500,
                                                  controls=bytes([REFUSE, RESET, SPLIT4,
                                                                  SPLIT4 | 0x20])),
        "seed_error_reply": download(0x00, 1500, controls=bytes([TRUE, ERROR])),
        "seed_odd_file_information": download(0x00, 1500,
                                              controls=bytes([ODD_INFO]) + u16(0xFFFF) + b"\xff\x05"),
        "seed_garbage_info": download(0x01, 900, controls=bytes([RAW]) + piece(b"F12x;;;\x00")),
        "seed_data_with_extra_bytes": download(0x00, 1300,
                                               controls=bytes([TRUE, TRUE, EXTRA]) + piece(b"z" * 300)),
        "seed_server_keeps_open": download(0x00, 1024,
                                           controls=bytes([TRUE, TRUE | KEEP_OPEN, TRUE])),
        "seed_empty_file": download(0x01, 0),
    },
    "fuzz_start_lists": {
        "seed_names": b"\x00Alice Ames,alice@example.org\nBob,bob@example.org\n",
        "seed_names_crlf_and_unusable": b"\x00Ann,ann@x\r\nno comma here\n\nCy,cy@x,extra\r\n"
                                        b"nul\x00,x\n" + b"L," + b"l" * 300 + b"\nlast,line",
        "seed_names_latin1_and_cr": b"\x00J\xf6rg,joerg@x\na,b\r\r\n\xff\xfe,\x80\n",
        "seed_cache_two": b"\x01\x08\x7f\x00\x00\x01\x0a\x00\x00\x02",
        "seed_cache_short": b"\x01\x10\x7f\x00\x00\x01\x0a\x00",
        "seed_cache_full": b"\x01\xff" + bytes(range(256)) * 2,
        "seed_cache_header_only": b"\x01\x00",
        "seed_cache_empty_file": b"\x01",
    },
    "fuzz_chat_text": {
        "seed_typing": b"\x00\x05hello\x00\x02\r\n\x00\x01\x08\x00\x03abc",
        "seed_two_lines_and_clear": b"\x00\x03one\x01\x03two\x00\x01\xff\x01\x01x",
        "seed_bell_and_cut": b"\x00\x06a\x07b\x01cd\x00\x04\r\x07\nz\x00\x03q\x80r",
        "seed_fill_both_boxes": b"\x7e\xff" + b"abcdefgh" * 31 + b"\r\n\x7e\xff" + b"x" * 255
                                + b"\x7f\xff" + b"y" * 255 + b"\x00\x01\x08",
        "seed_backspace_empty": b"\x01\x01\x08\x00\x02\x08z",
    },
}

for target, files in seeds.items():
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
