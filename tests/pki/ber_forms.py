#!/usr/bin/env python3
"""Hand changes to a DER certificate or certification request: elements
written again in forms that BER allows and DER does not, and the
to-be-signed part signed again by openssl.

  ber_forms.py IN OUT [PATH=FORM ...] [--sign KEY[:DIGEST]]

PATH names an element by its positions, counted from 0, below the outermost
element ("0" is the to-be-signed part, "0.5" the element 5 of it); a step
"*" enters the encoding held in a primitive element's contents, such as an
extension's value.  FORM is one of
  same           unchanged
  long           the length in the long form with four length octets
  indefinite     the indefinite length, closed by end-of-contents octets
  hightag        the identifier in the high-tag-number form
  split          a primitive string as a constructed one of two pieces
  primitive:HEX  an empty SEQUENCE or SET made primitive, holding HEX
  insert:HEX     the element HEX put before the first child
  append:HEX     the element HEX put after the last child
  contents:HEX   a primitive element's contents replaced by HEX
  remove         the element taken out of the one holding it
Every other element keeps its DER form, lengths following the changes.
--sign signs the first element again with "openssl dgst -DIGEST -sign KEY"
(DIGEST sha1 unless given) after the changes, and puts the signature into
the BIT STRING of the third element.
"""
import os
import subprocess
import sys
import tempfile


class Element:
    def __init__(self, ident, children=None, content=b""):
        self.ident = ident          # identifier octets
        self.children = children    # None for a primitive element
        self.content = content
        self.length_form = "der"
        self.inner = None           # the element held in the contents


def parse(data, at=0):
    start = at
    first = data[at]
    at += 1
    if first & 0x1F == 0x1F:
        while data[at] & 0x80:
            at += 1
        at += 1
    ident = data[start:at]
    n = data[at]
    at += 1
    if n & 0x80:
        count = n & 0x7F
        if count == 0:
            raise ValueError("input is not DER")
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    end = at + n
    if end > len(data):
        raise ValueError("element runs past the input")
    if not first & 0x20:
        return Element(ident, None, data[at:end]), end
    children = []
    while at < end:
        child, at = parse(data, at)
        children.append(child)
    return Element(ident, children), end


def parse_whole(data):
    element, end = parse(data)
    if end != len(data):
        raise ValueError("bytes after the element")
    return element


def length_octets(n, form):
    if form == "indefinite":
        return b"\x80"
    if form == "long":
        return b"\x84" + n.to_bytes(4, "big")
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def encode(e):
    if e.inner is not None:
        e.content = encode(e.inner)
    body = e.content if e.children is None else b"".join(encode(c) for c in e.children)
    out = e.ident + length_octets(len(body), e.length_form) + body
    return out + b"\0\0" if e.length_form == "indefinite" else out


def find(root, path):
    e = root
    for step in path.split("."):
        if step == "*":
            if e.children is not None:
                raise ValueError(path + ": not a primitive element")
            if e.inner is None:
                e.inner = parse_whole(e.content)
            e = e.inner
        else:
            e = e.children[int(step)]
    return e


def change(e, form):
    name, _, arg = form.partition(":")
    if name == "same":
        return
    if name == "long":
        e.length_form = "long"
    elif name == "indefinite":
        if e.children is None:
            raise ValueError("indefinite: not a constructed element")
        e.length_form = "indefinite"
    elif name == "hightag":
        if len(e.ident) != 1:
            raise ValueError("hightag: already in that form")
        e.ident = bytes([e.ident[0] | 0x1F, e.ident[0] & 0x1F])
    elif name == "split":
        if e.children is not None or len(e.content) < 2:
            raise ValueError("split: not a primitive string of two octets or more")
        half = len(e.content) // 2
        e.children = [Element(e.ident, None, e.content[:half]), Element(e.ident, None, e.content[half:])]
        e.ident = bytes([e.ident[0] | 0x20]) + e.ident[1:]
    elif name == "primitive":
        if e.children != [] or e.ident[0] not in (0x30, 0x31):
            raise ValueError("primitive: not an empty SEQUENCE or SET")
        e.ident = bytes([e.ident[0] & ~0x20])
        e.children = None
        e.content = bytes.fromhex(arg)
    elif name == "insert":
        if e.children is None:
            raise ValueError("insert: not a constructed element")
        e.children.insert(0, parse_whole(bytes.fromhex(arg)))
    elif name == "append":
        if e.children is None:
            raise ValueError("append: not a constructed element")
        e.children.append(parse_whole(bytes.fromhex(arg)))
    elif name == "contents":
        if e.children is not None:
            raise ValueError("contents: not a primitive element")
        e.content = bytes.fromhex(arg)
    else:
        raise ValueError("unknown form " + form)


def sign(root, key, digest):
    with tempfile.TemporaryDirectory() as folder:
        tbs = os.path.join(folder, "tbs.der")
        with open(tbs, "wb") as f:
            f.write(encode(root.children[0]))
        signature = subprocess.run(["openssl", "dgst", "-" + digest, "-sign", key, tbs],
                                   check=True, stdout=subprocess.PIPE).stdout
    bits = root.children[2]
    if bits.ident != b"\x03":
        raise ValueError("the third element is not a BIT STRING")
    bits.content = b"\0" + signature


def main(argv):
    args = argv[1:]
    signer = None
    if "--sign" in args:
        at = args.index("--sign")
        signer = args[at + 1]
        del args[at:at + 2]
    if len(args) < 2:
        sys.exit(__doc__)
    with open(args[0], "rb") as f:
        root = parse_whole(f.read())
    for edit in args[2:]:
        path, _, form = edit.partition("=")
        if form == "remove":
            holder, _, position = path.rpartition(".")
            parent = find(root, holder) if holder else root
            if parent.children is None:
                raise ValueError("remove: " + path + " is not inside a constructed element")
            del parent.children[int(position)]
        else:
            change(find(root, path), form)
    if signer:
        key, _, digest = signer.partition(":")
        sign(root, key, digest or "sha1")
    with open(args[1], "wb") as f:
        f.write(encode(root))


if __name__ == "__main__":
    main(sys.argv)
