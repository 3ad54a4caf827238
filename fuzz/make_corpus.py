#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (run once; the files are kept).

memory_tagged_reader seeds are tagged streams; nio_tagged_reader seeds are
[limit byte][4 split-seed bytes] followed by a stream.
"""
import os
import struct

SIGNATURE = bytes([0xC9, 0x06, 0x74, 0x69, 0x6F, 0x00, 0x01, 0x00])


def short(tag, data=b""):
    return bytes([tag, len(data)]) + data


def long(tag, data=b""):
    return bytes([0xFF, tag]) + struct.pack("<I", len(data)) + data


PRELUDE = SIGNATURE + short(7, struct.pack("<I", 10))
NESTED = long(9, PRELUDE + short(1, "Привет".encode("cp1251")) + long(2, bytes(300)))

STREAMS = {
    "prelude": PRELUDE,
    "texts": short(1, "Привет".encode("cp1251")) + short(5, b"\x07\x0b" + "α".encode())
    + short(6, "Привет".encode("utf-16-le")) + short(7, b"\x01"),
    "nested": NESTED + long(23, NESTED),
    "headers": short(4, bytes(0xF5)) + long(8, b"\x0a\x00\x00\x00") + long(0xFF, b"\x01") + short(3),
    "long_header_signature": long(0xC9, SIGNATURE[2:]),
    "every_getter": b"".join(short(tag, bytes(range(tag % 9))) for tag in range(1, 40)),
    "cut_long_header": PRELUDE + bytes([0xFF, 0x07, 0x04]),
    "large_claim": long(9, bytes(64))[:2] + struct.pack("<I", 0xFFFFFFFF) + bytes(64),
    "transfer": long(10, bytes(9000)) + short(24, bytes(20)),
}


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, stream in STREAMS.items():
        write(os.path.join(here, "corpus", "memory_tagged_reader"), name, stream)
        write(os.path.join(here, "corpus", "nio_tagged_reader"), name, b"\x00\x01\x00\x00\x00" + stream)
        # Limit 2^8, another split.
        write(os.path.join(here, "corpus", "nio_tagged_reader"), name + "_limit", b"\x08\x2a\x17\x00\x00" + stream)


if __name__ == "__main__":
    main()
