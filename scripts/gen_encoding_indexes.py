#!/usr/bin/env python3
"""Writes the WHATWG encoding indexes under src/workspace/encodings/.

Single-byte indexes (pointer 0..127 = bytes 0x80..0xFF), in encodings/: starts from Python's codec tables
and applies the places where the WHATWG indexes differ from them: undefined bytes 0x80..0x9F of the
windows-* and windows-874 code pages map to the C1 control of the same value, windows-1255 maps 0xCA to
U+05BA, and KOI8-U maps 0xAE/0xBE to U+045E/U+040E.

Multi-byte indexes, in encodings/multi-byte/, only when given --multi-byte FILE: FILE holds the WHATWG
indexes as one JSON object of arrays, as the standard's indexes.json or the encoding-indexes.js of the
text-encoding npm package (the JavaScript wrapper around the object is skipped). An index gb18030 from before
the standard's GB18030-2022 update gets that update: 18 pointers that mapped to the Private Use Area map to
the characters GB18030-2022 gives them. The ISO-2022-JP katakana index is derived as the standard defines it:
NFKC of U+FF61..U+FF9F, except that U+FF9E/U+FF9F map to U+309B/U+309C.

The output is the reviewable source of truth; the build reads only the .txt files, not this script.

Usage: gen_encoding_indexes.py [--multi-byte FILE] [OUT_DIR]
"""
import json
import os
import sys
import unicodedata

ENCODINGS = [
    ("IBM866", "cp866", {}),
    ("ISO-8859-2", "iso8859_2", {}),
    ("ISO-8859-3", "iso8859_3", {}),
    ("ISO-8859-4", "iso8859_4", {}),
    ("ISO-8859-5", "iso8859_5", {}),
    ("ISO-8859-6", "iso8859_6", {}),
    ("ISO-8859-7", "iso8859_7", {}),
    ("ISO-8859-8", "iso8859_8", {}),
    ("ISO-8859-10", "iso8859_10", {}),
    ("ISO-8859-13", "iso8859_13", {}),
    ("ISO-8859-14", "iso8859_14", {}),
    ("ISO-8859-15", "iso8859_15", {}),
    ("ISO-8859-16", "iso8859_16", {}),
    ("KOI8-R", "koi8_r", {}),
    ("KOI8-U", "koi8_u", {0xAE: 0x045E, 0xBE: 0x040E}),
    ("macintosh", "mac_roman", {}),
    ("windows-874", "cp874", "c1"),
    ("windows-1250", "cp1250", "c1"),
    ("windows-1251", "cp1251", "c1"),
    ("windows-1252", "cp1252", "c1"),
    ("windows-1253", "cp1253", "c1"),
    ("windows-1254", "cp1254", "c1"),
    ("windows-1255", "cp1255", {"c1": True, 0xCA: 0x05BA}),
    ("windows-1256", "cp1256", "c1"),
    ("windows-1257", "cp1257", "c1"),
    ("windows-1258", "cp1258", "c1"),
    ("x-mac-cyrillic", "mac_cyrillic", {}),
]


def write_single_byte(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, codec, extra in ENCODINGS:
        if extra == "c1":
            extra = {"c1": True}
        lines = [f"# WHATWG index for {name}: pointer, code point, character name. Pointer p is byte 0x80 + p.",
                 "# Bytes not listed have no mapping (a decoding error)."]
        for pointer in range(128):
            b = 0x80 + pointer
            cp = extra.get(b)
            if cp is None:
                try:
                    cp = ord(bytes([b]).decode(codec))
                except UnicodeDecodeError:
                    cp = b if (extra.get("c1") and b <= 0x9F) else None
            if cp is None:
                continue
            label = unicodedata.name(chr(cp), "<control>")
            lines.append(f"{pointer:5d}\t0x{cp:04X}\t{label}")
        with open(os.path.join(out_dir, f"index-{name}.txt"), "w", encoding="ascii") as f:
            f.write("\n".join(lines) + "\n")


# Index name, how a pointer becomes bytes (for the file's header), whether values may lie above U+FFFF.
MULTI_BYTE = [
    ("jis0208", "EUC-JP lead 0xA1 + p / 94, trail 0xA1 + p % 94; ISO-2022-JP the same less 0x80; "
                "Shift_JIS by its own formula"),
    ("jis0212", "EUC-JP 0x8F, then lead 0xA1 + p / 94, trail 0xA1 + p % 94"),
    ("euc-kr", "lead 0x81 + p / 190, trail 0x41 + p % 190"),
    ("big5", "lead 0x81 + p / 157, trail p % 157 + (0x40 below 0x3F, else 0x62)"),
    ("gb18030", "lead 0x81 + p / 190, trail p % 190 + (0x40 below 0x3F, else 0x41)"),
]

# GB18030-2022: pointer, the code point it maps to now (it mapped to a Private Use Area code point before).
GB18030_2022 = {
    7182: 0xFE10, 7183: 0xFE12, 7184: 0xFE11, 7185: 0xFE13, 7186: 0xFE14, 7187: 0xFE15, 7188: 0xFE16,
    7201: 0xFE17, 7202: 0xFE18, 7208: 0xFE19, 23775: 0x9FB4, 23783: 0x9FB5, 23788: 0x9FB6, 23789: 0x9FB7,
    23795: 0x9FB8, 23812: 0x9FB9, 23829: 0x9FBA, 23845: 0x9FBB,
}


def load_indexes(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.index("{", text.index('"encoding-indexes"') if '"encoding-indexes"' in text else 0)
    indexes, _ = json.JSONDecoder().raw_decode(text[start:])
    return indexes


def write_index(path, header, pairs):
    lines = header + [f"{p:5d}\t0x{c:04X}" for p, c in pairs]
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def write_multi_byte(source, out_dir):
    indexes = load_indexes(source)
    out_dir = os.path.join(out_dir, "multi-byte")
    os.makedirs(out_dir, exist_ok=True)
    gb = indexes["gb18030"]
    updated = False
    for pointer, cp in GB18030_2022.items():
        if gb[pointer] != cp:
            gb[pointer] = cp
            updated = True
    for name, layout in MULTI_BYTE:
        header = [f"# WHATWG index {name}: pointer, code point. Pointer p is the bytes {layout}.",
                  "# Pointers not listed have no mapping."]
        if name == "gb18030" and updated:
            header.append("# With the GB18030-2022 update: pointers 7182..7208 and 23775..23845 that mapped to the "
                          "Private Use Area map to U+FE10..U+FE19 and U+9FB4..U+9FBB.")
        write_index(os.path.join(out_dir, f"index-{name}.txt"), header,
                    [(p, c) for p, c in enumerate(indexes[name]) if c is not None])
    write_index(os.path.join(out_dir, "index-gb18030-ranges.txt"),
                ["# WHATWG index gb18030 ranges: pointer, code point. Each line starts a range of four-byte "
                 "gb18030 pointers that map to consecutive code points."],
                [(p, c) for p, c in indexes["gb18030-ranges"]])
    katakana = []
    for cp in range(0xFF61, 0xFFA0):
        mapped = {0xFF9E: 0x309B, 0xFF9F: 0x309C}.get(cp) or ord(unicodedata.normalize("NFKC", chr(cp)))
        katakana.append((cp - 0xFF61, mapped))
    write_index(os.path.join(out_dir, "index-iso-2022-jp-katakana.txt"),
                ["# WHATWG index ISO-2022-JP katakana: pointer, code point. Pointer p is U+FF61 + p, "
                 "mapped to its full-width form."],
                katakana)


if __name__ == "__main__":
    args = sys.argv[1:]
    multi_byte = None
    if args[:1] == ["--multi-byte"]:
        multi_byte, args = args[1], args[2:]
    out = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src", "workspace", "encodings")
    write_single_byte(out)
    if multi_byte:
        write_multi_byte(multi_byte, out)
