#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (run once; the files are kept).

The seeds are the unit tests' own examples, in each target's input layout
(see the comment at the top of each target):
  memory_tagged_reader  a tagged stream
  nio_tagged_reader     [limit byte][4 split-seed bytes][stream]
  encodings             [capacity seed byte][bytes]
  base64                the bytes
  ini_file              [options][choice][word length][value|key|section][text]
  inet_mask             [address count][addresses][control byte + mask list, LF]...
  login_file            the login file
  inflate               [mode byte][payload]
"""
import gzip
import os
import struct
import zlib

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


PRIVET = "Привет"
# From the encoding fixtures: Russian, other Cyrillic, symbols.
MIXED = ("Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЛКИ-палки! «Цитата» — №5, 10€, 5‰, ™; "
         "Ђорђе, Їжак, Ґанок, ў; © ® ° ± µ ¶ § … • † ‡ ‚„“”‘’ ‹›")

ENCODINGS = {
    "privet_utf8": PRIVET.encode(),
    "privet_cp1251": PRIVET.encode("cp1251"),
    "privet_koi8r": PRIVET.encode("koi8_r"),
    "privet_utf16": PRIVET.encode("utf-16-le"),
    "mixed_utf8": MIXED.encode(),
    "mixed_cp1251": MIXED.encode("cp1251", "replace"),
    "every_byte": bytes(range(256)),
    "emoji": b"\xF0\x9F\x98\x80",
    "euro": b"\xE2\x82\xAC",
    "cut": b"\x61\xE2\x82",
    "stray_bytes": b"\x80\x41\xFF\x41\xC3\x41\xC3",
    "surrogates_utf16": b"\x3D\xD8\x00\xDE",
    "alpha": "α".encode(),
    "compare_cyrillic": "привет".encode() + "ПРИВЕТ".encode(),
    "compare_yo": "ёж".encode() + "ЁЖ".encode(),
    "compare_ukrainian": "і".encode() + "І".encode(),
    "find": "Текст Пример".encode() + "пример".encode(),
    "find_cp1251": "Текст Пример".encode("cp1251") + "пример".encode("cp1251"),
    # Found: sent unmarked, it lost its first two bytes.
    "marker_start": b"\x07\x0Babc",
}

BASE64 = {
    "empty": b"",
    "foobar": b"foobar",
    "Zm9vYmFy": b"Zm9vYmFy",
    "Zm9vYg": b"Zm9vYg==",
    "line_break": b"YW\r\nJj",
    "blank": b"YW Jj",
    "unpadded": b"YWI",
    "six_bits": b"Y",
    "nul_inside": b"YW\x00Jj",
    "every_byte": bytes(range(256)),
    "every_byte_text": b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q",
}


def ini(text, words=b"9|k|s", choice=3, options=0):
    return bytes([options, choice, len(words)]) + words + text


INI = {
    "one_line": ini(b"a=1"),
    "comments": ini(b"key = value # note\nkey=#FF0000\nkey=value#note\nk=v\t# c\n#abc=1\n  #abc=1\n"),
    "sections": ini(b"[ common ] extra\nk=v\n[]\nk=v\n[s]\nk=1\n[x\nafter=2"),
    "keys": ini(b"=5\njustakey\na=b=c\n  \t spaced  =  x  \n", b"7|justakey|", 2),
    "line_ends": ini(b"a=1\r\r\nb=2\n\rc=3\rd=4\r\n"),
    "byte_order_mark": ini(b"\xEF\xBB\xBF[common]\r\nk=v"),
    "slash_comments": ini(b"x=1 // c\nx=http://h", b"2|x|", 2, 1),
    "colon": ini(b"x:1", b"2|x|", 2, 2),
    "replace": ini(b"[s]\r\nk=1 # c\r\nm=2\r\n"),
    "replace_last": ini(b"[s]\nk=1"),
    "insert_before_next": ini(b"[s]\r\na=1\r\n[t]\r\nb=2\r\n"),
    "new_section": ini(b"[s]\r\na=1\r\n", b"9|k|t"),
    # Found: the new lines ran into a last line without its line end.
    "new_section_no_line_end": ini(b"[s]\na=1", b"9|k|t"),
    "new_key_no_line_end": ini(b"[s]\r\nk=1 # c", b"9|n|s"),
    "before_sections": ini(b"a=1\r\n[s]\r\nk=1\r\n", b"9|k|", 2),
    "exact_names": ini(b"[S]\r\nK=1\r\n", b"9|K|s"),
    "bad_section": ini(b"[s]\r\na=1\r\n[t]\r\n[bad\r\n"),
    "existing": ini(b"[s]\r\na=1\r\nb=2\r\n[t]\r\nb=3\r\n", b"changed", 4),
    "settings": ini(b"[common]\r\nclient_port=4997\r\n", b"10.*.*.*|ip_mask|common"),
    "typed": ini(b"orphan=1\n[main]\nNUMBER=12x\nflagTrue=True\nkept=Default\ncolor=#FF8000\n"
                 b"raw=hello # note\ntext=hello # note\n[other]\nnumber=99\n", b"", 0),
}


def masks(lines, addresses=()):
    out = bytes([len(addresses)])
    for a in addresses:
        out += bytes(int(octet) for octet in a.split("."))
    return out + b"".join(bytes([control]) + text + b"\n" for control, text in lines)


ALLOW, BAN, LOOK = 0, 1, 2
MASKS = {
    "allow_one_net": masks([(ALLOW, b"10.0.0.*")], ["10.0.0.0", "10.0.0.255", "10.0.1.0", "192.168.1.1"]),
    "ban_one": masks([(BAN, b"192.168.1.5")], ["192.168.1.5", "192.168.1.6"]),
    "narrow_ban_first": masks([(ALLOW, b"10.*.*.*"), (BAN, b"10.0.0.7")], ["10.0.0.7", "10.0.0.8", "11.0.0.1"]),
    "same_range": masks([(BAN | LOOK, b"10.0.0.*"), (ALLOW, b"10.0.0.*")], ["10.0.0.1"]),
    "short_masks": masks([(BAN, b"10"), (ALLOW, b"10.*")], ["10.200.3.4", "10.1.0.0", "11.0.0.0"]),
    "ranges": masks([(ALLOW, b"10.1-3.*.*"), (ALLOW, b"10.5-.1.1;2-*.1.1.1")], ["10.2.200.1", "10.4.0.1"]),
    "lists": masks([(BAN, b"1.2.3.4;"), (BAN, b";;"), (ALLOW | LOOK, b"10.0.0.* ; 192.168.1.1"),
                    (ALLOW, b"1;2;;3"), (BAN, b" . - ;abc;")]),
    "odd_octets": masks([(ALLOW, b"1.2.3.4.5"), (ALLOW, b"300.1.1.1"), (BAN, b"10..5"),
                         (ALLOW, b" 10 . 1 .x2 . 3 "), (BAN, b"1.2.3.99999999999999999999")],
                        ["255.255.255.255", "1.1.1.1"]),
    "width_order": masks([(ALLOW, b"1.1.1.*"), (BAN | LOOK, b"*.1.1.1"), (ALLOW, b"5-2.1.1.1")],
                         ["1.1.1.1", "1.1.1.2", "3.1.1.1"]),
    "newest_first": masks([(ALLOW, b"10.*.*.*;5.5.5.5;6.6.6.6"), (BAN | LOOK, b"10.0.0.*"), (BAN, b"7.7.7.7")]),
}

# Salt bytes 00..0F, hash bytes 10..2F.
COUNTING = bytes(range(48)).hex().encode()
OTHER = bytes(range(100, 148)).hex().encode()
LOGIN = {
    "one_line": b"admin=" + COUNTING + b"\n",
    "users_section": b"[users]\nadmin=" + COUNTING + b"\n",
    "comments": b"# note\n\nadmin=" + COUNTING + b" # set by hand\r\n",
    "upper_case": b"admin=" + COUNTING.upper(),
    "other_section": b"[other]\nadmin=" + COUNTING + b"\n",
    "no_account": b"\n",
    "last_wins": b"first=" + OTHER + b"\nadmin=" + COUNTING + b"\n",
    "bad_then_good": b"bad=abc\nadmin=" + COUNTING + b"\n",
    "broken_section": b"admin=" + COUNTING + b"\n[broken\nlater=" + OTHER + b"\n",
    "sections": b"[other]\nx=" + OTHER + b"\n[users]\nadmin=" + COUNTING + b"\n",
    "byte_order_mark": b"\xEF\xBB\xBF[users]\r\nadmin=" + COUNTING + b"\r\n",
    "short_value": b"admin=abc\n",
    "no_value": b"admin\n",
    "not_hex": b"admin=" + COUNTING[:95] + b"g\n",
    "good_then_short": b"admin=" + COUNTING + b"\nadmin=" + COUNTING[:40] + b"\n",
    # Found: stored first in the file, the mark was skipped on loading.
    "name_with_mark": b"[users]\n\xEF\xBB\xBFadmin=" + COUNTING + b"\n",
}


def sample_text():
    """The plain text of the zlib fixtures."""
    words = ["alpha", "beta", "gamma", "delta", "Привет", "мир"]
    return "".join("line %04d: %s %s the quick brown fox %d\n" % (i, words[i % 6], words[(i * 7) % 6], i * i)
                   for i in range(120)).encode()


def deflate(data, wbits, level=6, zdict=None):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, zdict=zdict) if zdict else zlib.compressobj(level, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()


INPUT_RAW, INPUT_ZLIB, INPUT_GZIP, MEMORY_RAW, MEMORY_ZLIB, MEMORY_BITS, TAGGED_BLOCK, TAGGED_STREAM = range(8)
# Indexes into the target's windowBits table.
BITS_31, BITS_47, BITS_0 = 2, 3, 4


def inflate_mode(mode, bits=0):
    return bytes([mode | bits << 3])


def inflate_seeds():
    plain = sample_text()
    raw, zlb = deflate(plain, -15), deflate(plain, 15, 9)
    gz = gzip.compress(plain, 9, mtime=0)
    inner = short(3, b"one") + long(9, bytes(300)) + short(1, PRIVET.encode("cp1251"))
    block = deflate(inner, 15)
    return {
        "input_raw": inflate_mode(INPUT_RAW) + raw,
        "input_zlib": inflate_mode(INPUT_ZLIB) + zlb,
        "input_gzip": inflate_mode(INPUT_GZIP) + gz,
        "input_after_end": inflate_mode(INPUT_ZLIB) + zlb + b"trailing",
        "input_cut": inflate_mode(INPUT_ZLIB) + zlb[:len(zlb) // 2],
        "input_empty": inflate_mode(INPUT_RAW),
        "memory_raw": inflate_mode(MEMORY_RAW) + raw,
        "memory_zlib": inflate_mode(MEMORY_ZLIB) + zlb,
        "memory_dictionary": inflate_mode(MEMORY_ZLIB) + deflate(plain, 15, 6, b"quick brown fox jumps over the lazy dog"),
        "memory_bad_header": inflate_mode(MEMORY_ZLIB) + bytes([zlb[0], zlb[1] ^ 1]) + zlb[2:],
        "memory_gzip": inflate_mode(MEMORY_BITS, BITS_31) + gz,
        "memory_detect": inflate_mode(MEMORY_BITS, BITS_47) + gz,
        "memory_header_window": inflate_mode(MEMORY_BITS, BITS_0) + zlb,
        "block": inflate_mode(TAGGED_BLOCK) + block,
        "block_empty": inflate_mode(TAGGED_BLOCK),
        "stream": inflate_mode(TAGGED_STREAM) + long(9, block) + short(9) + long(9, deflate(long(7, block), 15)),
        "stream_cut": inflate_mode(TAGGED_STREAM) + long(9, block)[:20],
    }


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def write_all(here, target, seeds):
    for name, data in seeds.items():
        write(os.path.join(here, "corpus", target), name, data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, stream in STREAMS.items():
        write(os.path.join(here, "corpus", "memory_tagged_reader"), name, stream)
        write(os.path.join(here, "corpus", "nio_tagged_reader"), name, b"\x00\x01\x00\x00\x00" + stream)
        # Limit 2^8, another split.
        write(os.path.join(here, "corpus", "nio_tagged_reader"), name + "_limit", b"\x08\x2a\x17\x00\x00" + stream)
    write_all(here, "encodings", {name: b"\x00" + data for name, data in ENCODINGS.items()})
    write_all(here, "base64", BASE64)
    write_all(here, "ini_file", INI)
    write_all(here, "inet_mask", MASKS)
    write_all(here, "login_file", LOGIN)
    write_all(here, "inflate", inflate_seeds())


if __name__ == "__main__":
    main()
