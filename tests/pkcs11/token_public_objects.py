#!/usr/bin/env python3
"""Lists the public objects of a token's certificate file, one per line as
"<class> <label>" (class 1 certificate, 2 public key), or with --values as
"<class> <SHA-256 of CKA_VALUE in hex> <label>", read straight from
the documented layout and not through the token: two records, each a
big-endian u32 length and its bytes; the second is the public stream, a
series of entries u32 L, u32 0, u32 class, L - 8 bytes of attributes and
the end marker "~NDP".  An attribute is a u32 type and then a u32 flag word
(CKA_VENDOR_DEFINED), 8 date bytes (CKA_START_DATE, CKA_END_DATE), a u32
(CKA_MODULUS_BITS), or a u32 length and that many bytes.  Exits 1 on any
byte out of place."""
import hashlib
import struct
import sys

CKA_LABEL = 0x03
CKA_VALUE = 0x11
FIXED = {0x80000000: 4, 0x110: 8, 0x111: 8, 0x121: 4}
END_MARKER = 0x7E4E4450


def u32(data, at):
    if at + 4 > len(data):
        raise ValueError("short at %d" % at)
    return struct.unpack(">I", data[at:at + 4])[0], at + 4


def records(data):
    at = 0
    out = []
    for _ in range(2):
        n, at = u32(data, at)
        if at + n > len(data):
            raise ValueError("record runs past the file")
        out.append(data[at:at + n])
        at += n
    return out


def objects(stream):
    at = 0
    while at < len(stream):
        length, at = u32(stream, at)
        reserved, at = u32(stream, at)
        cls, at = u32(stream, at)
        if length < 8 or reserved != 0 or cls not in (1, 2):
            raise ValueError("bad entry head at %d" % at)
        end = at + length - 8
        if end > len(stream):
            raise ValueError("entry runs past the stream")
        label = b""
        value = b""
        while at < end:
            kind, at = u32(stream, at)
            if kind in FIXED:
                at += FIXED[kind]
                continue
            n, at = u32(stream, at)
            if kind == CKA_LABEL:
                label = stream[at:at + n]
            if kind == CKA_VALUE:
                value = stream[at:at + n]
            at += n
        if at != end:
            raise ValueError("attributes run past their entry")
        marker, at = u32(stream, at)
        if marker != END_MARKER:
            raise ValueError("bad end marker")
        yield cls, label.decode("latin-1"), hashlib.sha256(value).hexdigest()


def main():
    values = sys.argv[1] == "--values"
    with open(sys.argv[-1], "rb") as f:
        data = f.read()
    try:
        info, stream = records(data)
        if len(info) != 34:
            raise ValueError("token record of %d bytes" % len(info))
        for cls, label, digest in objects(stream):
            if values:
                print(cls, digest, label)
            else:
                print(cls, label)
    except ValueError as e:
        print("damaged:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
