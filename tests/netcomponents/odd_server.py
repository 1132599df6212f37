#!/usr/bin/env python3
"""A loopback server for the cases a well-behaved HTTP server never shows.

"odd_server.py PORT [CERT KEY]" listens on 127.0.0.1:PORT (0: a port of
its own), with TLS under the certificate and key files when they are
given, and prints the port on a line.  A connection whose first
line is "ECHO" echoes what follows; otherwise the request path chooses the
answer:
  /noloc      a 301 without Location
  /badstatus  a status line that does not start with "HTTP"
  /endless    a status line, then header lines without end
  /closekeep  a keep-alive answer with a body, then the connection closed
  /keep       a keep-alive answer with a body, the connection kept
  /count      the number of connections accepted so far, as the body
  /late-body  a keep-alive answer whose body, itself the answer "stale",
              is sent only when more octets come on the connection; then
              the connection closed
  /to-close/<n>  a keep-alive answer without Content-Length: n octets of
              the pattern below, then the connection closed
  /sized/<n>  n octets of the pattern with their Content-Length
  /cut/<n>    a Content-Length of 2147483647, n octets of the pattern, then
              the connection closed
  /headers    the request head as the body (any query); so does / with a
              query
  /fields/<n>  an answer whose head holds n field lines after its
              Content-Length and Connection: line i is the letter
              chr(97 + i % 26), ':' and the digit i % 10
  /redirect-to/<url>  a 302 to <url>, percent-escapes decoded
  /blank-location  a 302 to this server's /headers with " HTTP/1.1" after it
  /raw/<octets>  the percent-encoded octets as they are, then nothing until
              the client closes the connection, which /raw-closed counts
              (after three minutes the server closes it, uncounted)
  /raw-close/<octets>  the octets, then the connection closed
  /raw-reset/<octets>  the octets, then the connection reset
  /interim/<size>/<n>  n interim answers (100 Continue) of size octets
              each (25 at least), then a 200 with the body "hello"; with
              n "flood", as many as make 4 MiB, unless the client closes
              first
  /raw-closed the number of /raw connections their clients closed, as the
              body, without keep-alive

"odd_server.py body N" writes the first N octets of the pattern to standard
output; "odd_server.py sha256 N" prints their SHA-256 in hex.
"""
import hashlib
import socket
import ssl
import struct
import sys
import threading
import urllib.parse

accepted = 0
raw_closed = 0
lock = threading.Lock()
port = 0
# How long a /raw connection waits for its client's close before it closes
# itself, uncounted.
RAW_WAIT = 180
# The octets of interim answers that /interim/<size>/flood sends.
FLOOD = 4 << 20
PATTERN = bytes((i * 7 + i // 256) % 251 for i in range(1 << 20))


def pattern(n):
    """The first n octets of the pattern, in blocks."""
    while n > 0:
        block = PATTERN[:n]
        n -= len(block)
        yield block


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def answer(body, keep=True, extra=b""):
    head = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n" % len(body)
    if keep:
        head += b"Connection: keep-alive\r\n"
    return head + extra + b"\r\n" + body


def interim_head(size):
    """A 100 Continue head of size octets, padded with a field (25 at least)."""
    head = b"HTTP/1.1 100 Continue\r\n"
    filler = size - len(head) - len(b"X-Filler: \r\n\r\n")
    if filler >= 0:
        head += b"X-Filler: " + b"y" * filler + b"\r\n"
    return head + b"\r\n"


def serve(conn, tls=None):
    global raw_closed
    try:
        while True:
            # TLS has no peek: its connections are never echoed.
            first = b"" if tls else conn.recv(4, socket.MSG_PEEK)
            if not tls and not first:
                return
            if first == b"ECHO":
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    conn.sendall(chunk)
            head = read_head(conn)
            if head is None:
                return
            path = head.split(b" ")[1]
            if path == b"/noloc":
                conn.sendall(b"HTTP/1.0 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n")
            elif path == b"/badstatus":
                conn.sendall(b"HTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
            elif path == b"/endless":
                conn.sendall(b"HTTP/1.0 200 OK\r\n")
                line = b"X-Filler: " + b"y" * 100 + b"\r\n"
                for _ in range(20000):
                    conn.sendall(line)
                return
            elif path == b"/closekeep":
                conn.sendall(answer(b"bye"))
                conn.shutdown(socket.SHUT_RDWR)
                return
            elif path == b"/keep":
                conn.sendall(answer(b"kept"))
            elif path == b"/late-body":
                late = answer(b"stale")
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: keep-alive\r\n\r\n" % len(late))
                if conn.recv(65536):
                    conn.sendall(late)
                return
            elif path == b"/count":
                with lock:
                    n = accepted
                conn.sendall(answer(str(n).encode()))
            elif path.startswith(b"/to-close/"):
                conn.sendall(b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n")
                for block in pattern(int(path[len(b"/to-close/"):])):
                    conn.sendall(block)
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
                return
            elif path.startswith(b"/sized/"):
                n = int(path[len(b"/sized/"):])
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: keep-alive\r\n\r\n" % n)
                for block in pattern(n):
                    conn.sendall(block)
            elif path.startswith(b"/cut/"):
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2147483647\r\n\r\n")
                for block in pattern(int(path[len(b"/cut/"):])):
                    conn.sendall(block)
                return
            elif path == b"/blank-location":
                conn.sendall(b"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:%d/headers HTTP/1.1\r\n"
                             b"Content-Length: 0\r\n\r\n" % port)
            elif path.startswith(b"/redirect-to/"):
                location = urllib.parse.unquote_to_bytes(path[len(b"/redirect-to/"):])
                conn.sendall(b"HTTP/1.0 302 Found\r\nLocation: " + location +
                             b"\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n")
            elif path.startswith(b"/fields/"):
                lines = b"".join(b"%c:%d\r\n" % (97 + i % 26, i % 10) for i in range(int(path[len(b"/fields/"):])))
                conn.sendall(answer(b"ok", extra=lines))
            elif path.split(b"?")[0] == b"/headers" or path.startswith(b"/?"):
                conn.sendall(answer(head))
            elif path.startswith(b"/raw/"):
                conn.sendall(urllib.parse.unquote_to_bytes(path[len(b"/raw/"):]))
                conn.settimeout(RAW_WAIT)
                try:
                    while conn.recv(65536):
                        pass
                except socket.timeout:
                    return
                with lock:
                    raw_closed += 1
                return
            elif path.startswith((b"/raw-close/", b"/raw-reset/")):
                mode, octets = path[1:].split(b"/", 1)
                conn.sendall(urllib.parse.unquote_to_bytes(octets))
                if mode == b"raw-reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(65536):
                    pass
                return
            elif path.startswith(b"/interim/"):
                size, count = path[len(b"/interim/"):].split(b"/")
                head = interim_head(int(size))
                count = FLOOD // len(head) if count == b"flood" else int(count)
                for _ in range(count):
                    conn.sendall(head)
                conn.sendall(answer(b"hello", keep=False))
                return
            elif path == b"/raw-closed":
                with lock:
                    n = raw_closed
                conn.sendall(answer(str(n).encode(), keep=False))
            else:
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global accepted, port
    if sys.argv[1] == "body":
        for block in pattern(int(sys.argv[2])):
            sys.stdout.buffer.write(block)
        return 0
    if sys.argv[1] == "sha256":
        digest = hashlib.sha256()
        for block in pattern(int(sys.argv[2])):
            digest.update(block)
        print(digest.hexdigest())
        return 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(16)
    port = listener.getsockname()[1]
    tls = None
    if len(sys.argv) > 3:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    print(port, flush=True)
    while True:
        conn, _ = listener.accept()
        with lock:
            accepted += 1
        threading.Thread(target=serve_tls if tls else serve, args=(conn, tls), daemon=True).start()


def serve_tls(conn, tls):
    """serve over TLS; a failed handshake ends the connection."""
    try:
        conn = tls.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    serve(conn, tls)


if __name__ == "__main__":
    sys.exit(main())
