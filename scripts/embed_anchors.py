#!/usr/bin/env python3
"""Writes the DER bytes of the built-in trust anchors as C++ arrays.

Usage (from the top of the source tree):
  python3 scripts/embed_anchors.py data/builtin-roots > generic/pkcs11/tndpkcs11_anchors_data.inc

Reads 01.pem to 09.pem of the given folder (one certificate each) and writes
one array kAnchorDerNN per file, for tndpkcs11_anchors_data.cpp to include.
"""
import base64
import pathlib
import sys

ANCHOR_COUNT = 9
BEGIN = "-----BEGIN CERTIFICATE-----"
END = "-----END CERTIFICATE-----"


def pem_to_der(path):
    lines = [line.strip() for line in path.read_text(encoding="ascii").splitlines()]
    if lines.count(BEGIN) != 1 or lines.count(END) != 1:
        sys.exit(f"{path.name}: expected exactly one certificate")
    body = "".join(lines[lines.index(BEGIN) + 1:lines.index(END)])
    der = base64.b64decode(body, validate=True)
    if not der or der[0] != 0x30:
        sys.exit(f"{path.name}: not a DER SEQUENCE")
    return der


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    out = [
        "// Generated from data/builtin-roots/NN.pem; do not edit.  Regenerate,",
        "// from the top of the source tree, with:",
        "//   python3 scripts/embed_anchors.py data/builtin-roots > "
        "generic/pkcs11/tndpkcs11_anchors_data.inc",
        "",
    ]
    for index in range(1, ANCHOR_COUNT + 1):
        name = f"{index:02d}.pem"
        der = pem_to_der(folder / name)
        out.append(f"// {name}")
        out.append(f"const uint8_t kAnchorDer{index:02d}[{len(der)}] = {{")
        for start in range(0, len(der), 12):
            chunk = der[start:start + 12]
            out.append("    " + " ".join(f"0x{b:02x}," for b in chunk))
        out.append("};")
        out.append("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
