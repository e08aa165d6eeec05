#!/usr/bin/env python3
"""Writes the WHATWG single-byte indexes (pointer 0..127 = bytes 0x80..0xFF) under src/workspace/encodings/.

Starts from Python's codec tables and applies the places where the WHATWG indexes differ from them:
undefined bytes 0x80..0x9F of the windows-* and windows-874 code pages map to the C1 control of the same
value, windows-1255 maps 0xCA to U+05BA, and KOI8-U maps 0xAE/0xBE to U+045E/U+040E. The output is the
reviewable source of truth; the build reads only the .txt files, not this script.
"""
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


def main(out_dir):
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


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src", "workspace", "encodings"))
