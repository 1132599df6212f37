#!/usr/bin/env python3
"""Checks a software-token folder (tndcert.db, tndkey.db) from outside the
token's code: hashlib for the digests, the openssl command line for DES.

Usage: tokenfile_check.py FOLDER USER_PIN SO_PIN

For each PIN it derives the PIN key, decrypts the PIN's verification blob and
compares it with the check digest recomputed from the files; with the user's
key it decrypts the private stream. Both object streams are parsed. One fact
a line on standard output:

    salt <hex>
    so-pin ok              or  so-pin FAIL <why>
    user-pin ok            or  user-pin FAIL <why>
    public class=<n> <attribute>=<hex> ...
    private class=<n> <attribute>=<hex> ...
    FAIL <why>             any other fault of the files

u32 attributes (flags, modulus_bits) are printed as 8 hex digits. The exit
status is 0 only when every check passed.
"""

import hashlib
import os
import struct
import subprocess
import sys

# Appended to every PIN and to the data of both check digests.
TOKEN_CONSTANT = b"QelToken-const-1"
# pbeWithSHA1AndDES-CBC iteration count of the PIN encryption.
PBE_ITERATIONS = 5
PUBLIC_END_MARKER = 0x7E4E4450   # "~NDP"
PRIVATE_END_MARKER = 0x7E4E444B  # "~NDK"
BLOB_LEN = 40                    # a 36-byte check digest, DES-CBC padded
KEY_HEADER_FIXED_LEN = 42        # version, label, salt
TOKEN_RECORD_LEN = 34            # reserved bytes, label

# Attribute type -> (name, fixed size of a value without length, or None).
ATTRIBUTES = {
    0x80000000: ("flags", 4),
    0x003: ("label", None),
    0x010: ("application", None),
    0x011: ("value", None),
    0x081: ("issuer", None),
    0x082: ("serial_number", None),
    0x101: ("subject", None),
    0x102: ("id", None),
    0x110: ("start_date", 8),
    0x111: ("end_date", 8),
    0x120: ("modulus", None),
    0x121: ("modulus_bits", 4),
    0x122: ("public_exponent", None),
    0x123: ("private_exponent", None),
    0x124: ("prime_1", None),
    0x125: ("prime_2", None),
    0x126: ("exponent_1", None),
    0x127: ("exponent_2", None),
    0x128: ("coefficient", None),
}

# Class -> attribute types an entry of that class may hold.
CLASS_ATTRIBUTES = {
    0: {0x80000000, 0x003, 0x010, 0x011},                        # data object
    1: {0x80000000, 0x003, 0x101, 0x102, 0x081, 0x082, 0x011},  # certificate
    2: {0x80000000, 0x003, 0x102, 0x110, 0x111, 0x101, 0x120,   # RSA public key
        0x121, 0x122},
    3: {0x80000000, 0x003, 0x102, 0x110, 0x111, 0x101, 0x120,   # RSA private key
        0x123, 0x122, 0x124, 0x125, 0x126, 0x127, 0x128},
}


class Fault(Exception):
    pass


def u32(data, offset):
    if offset + 4 > len(data):
        raise Fault("u32 at %d runs past %d bytes" % (offset, len(data)))
    return struct.unpack_from(">I", data, offset)[0]


def two_records(path):
    """The two top-level records of a file: u32 length, then the bytes."""
    with open(path, "rb") as f:
        image = f.read()
    records, offset = [], 0
    for _ in range(2):
        n = u32(image, offset)
        offset += 4
        if offset + n > len(image):
            raise Fault("%s: record of %d bytes runs past the file" % (path, n))
        records.append(image[offset:offset + n])
        offset += n
    if offset != len(image):
        raise Fault("%s: %d bytes after the second record" % (path, len(image) - offset))
    return records


def pin_key(pin):
    return hashlib.sha1(pin + TOKEN_CONSTANT).digest()


def check_digest(data, salt):
    tail = data + salt + TOKEN_CONSTANT
    return hashlib.md5(tail).digest() + hashlib.sha1(tail).digest()


def pbe_decrypt(password, salt, data):
    """PKCS #5 v1.5 pbeWithSHA1AndDES-CBC decryption; None on bad padding."""
    d = hashlib.sha1(password + salt).digest()
    for _ in range(PBE_ITERATIONS - 1):
        d = hashlib.sha1(d).digest()
    key, iv = d[:8], d[8:16]
    run = subprocess.run(
        ["openssl", "enc", "-d", "-des-cbc", "-K", key.hex(), "-iv", iv.hex(),
         "-provider", "legacy", "-provider", "default"],
        input=data, capture_output=True)
    return run.stdout if run.returncode == 0 else None


def parse_stream(data, marker, classes):
    """The entries of an object stream as (class, [(name, value bytes)])."""
    objects, offset = [], 0
    while offset < len(data):
        entry_len = u32(data, offset)
        if entry_len < 8:
            raise Fault("entry at %d: length %d" % (offset, entry_len))
        if u32(data, offset + 4) != 0:
            raise Fault("entry at %d: reserved word not 0" % offset)
        cls = u32(data, offset + 8)
        if cls not in classes:
            raise Fault("entry at %d: class %d in this stream" % (offset, cls))
        body_end = offset + 4 + entry_len
        if body_end + 4 > len(data):
            raise Fault("entry at %d runs past the stream" % offset)
        attributes, at = [], offset + 12
        while at < body_end:
            kind = u32(data, at)
            at += 4
            if kind not in CLASS_ATTRIBUTES[cls]:
                raise Fault("entry at %d: attribute 0x%x in class %d" % (offset, kind, cls))
            name, fixed = ATTRIBUTES[kind]
            size = fixed
            if size is None:
                size = u32(data, at)
                at += 4
            if at + size > body_end:
                raise Fault("entry at %d: attribute %s runs past the entry" % (offset, name))
            attributes.append((name, data[at:at + size]))
            at += size
        if u32(data, body_end) != marker:
            raise Fault("entry at %d: end marker 0x%08x" % (offset, u32(data, body_end)))
        objects.append((cls, attributes))
        offset = body_end + 4
    return objects


def print_objects(stream_name, objects):
    for cls, attributes in objects:
        fields = " ".join("%s=%s" % (name, value.hex()) for name, value in attributes)
        print("%s class=%d %s" % (stream_name, cls, fields))


def check(folder, user_pin, so_pin):
    ok = True
    token_record, public_stream = two_records(os.path.join(folder, "tndcert.db"))
    header, encrypted_stream = two_records(os.path.join(folder, "tndkey.db"))

    if len(header) < KEY_HEADER_FIXED_LEN + 8:
        raise Fault("key header of %d bytes" % len(header))
    if header[0:2] != b"\x01\x00":
        raise Fault("key header version %s" % header[0:2].hex())
    label, salt = header[2:34], header[34:42]
    user_len = u32(header, 42)
    user_blob = header[46:46 + user_len]
    so_len = u32(header, 46 + user_len)
    so_blob = header[50 + user_len:50 + user_len + so_len]
    if len(header) != 50 + user_len + so_len:
        raise Fault("key header of %d bytes for blobs of %d and %d" % (len(header), user_len, so_len))
    print("salt %s" % salt.hex())

    if len(token_record) != TOKEN_RECORD_LEN or token_record[2:] != label:
        print("FAIL token record %s against key header label %s" % (token_record.hex(), label.hex()))
        ok = False
    print_objects("public", parse_stream(public_stream, PUBLIC_END_MARKER, (1, 2)))

    # The SO's blob holds the check digest of the header's fixed part.
    so_plain = pbe_decrypt(pin_key(so_pin), salt, so_blob) if len(so_blob) == BLOB_LEN else None
    if so_plain is None:
        print("so-pin FAIL the SO blob (%d bytes) does not decrypt" % len(so_blob))
        ok = False
    elif so_plain != check_digest(header[:KEY_HEADER_FIXED_LEN], salt):
        print("so-pin FAIL the SO blob holds %s" % so_plain.hex())
        ok = False
    else:
        print("so-pin ok")

    # The user's blob holds the check digest of the encrypted private stream.
    user_key = pin_key(user_pin)
    user_plain = pbe_decrypt(user_key, salt, user_blob) if len(user_blob) == BLOB_LEN else None
    if user_plain is None:
        print("user-pin FAIL the user blob (%d bytes) does not decrypt" % len(user_blob))
        return False
    if user_plain != check_digest(encrypted_stream, salt):
        print("user-pin FAIL the user blob holds %s" % user_plain.hex())
        return False
    print("user-pin ok")

    if encrypted_stream:
        plain = pbe_decrypt(user_key, salt, encrypted_stream)
        if plain is None:
            print("FAIL the private stream (%d bytes) does not decrypt" % len(encrypted_stream))
            return False
        print_objects("private", parse_stream(plain, PRIVATE_END_MARKER, (0, 3)))
    return ok


def main(argv):
    if len(argv) != 4:
        print("usage: %s FOLDER USER_PIN SO_PIN" % argv[0], file=sys.stderr)
        return 2
    try:
        ok = check(argv[1], os.fsencode(argv[2]), os.fsencode(argv[3]))
    except (Fault, OSError) as e:
        print("FAIL %s" % e)
        return 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
