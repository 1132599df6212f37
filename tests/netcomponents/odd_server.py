#!/usr/bin/env python3
"""A loopback server for the cases a well-behaved HTTP server never shows.

Prints "ready <port>" once it listens.  A connection whose first line is
"ECHO" echoes what follows; otherwise the request path chooses the answer:
  /noloc      a 301 without Location
  /badstatus  a status line that does not start with "HTTP"
  /endless    a status line, then header lines without end
  /closekeep  a keep-alive answer with a body, then the connection closed
  /keep       a keep-alive answer with a body, the connection kept
  /count      the number of connections accepted so far, as the body
  /nolength   a keep-alive answer whose body has no Content-Length
  /headers    the request head as the body
  /redirect-to/<url>  a 302 to <url>
"""
import socket
import sys
import threading

accepted = 0
lock = threading.Lock()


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


def serve(conn):
    try:
        while True:
            first = conn.recv(4, socket.MSG_PEEK)
            if not first:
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
            elif path == b"/count":
                with lock:
                    n = accepted
                conn.sendall(answer(str(n).encode()))
            elif path == b"/nolength":
                conn.sendall(b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nunbounded")
            elif path.startswith(b"/redirect-to/"):
                conn.sendall(b"HTTP/1.0 302 Found\r\nLocation: " + path[len(b"/redirect-to/"):] +
                             b"\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n")
            elif path == b"/headers":
                conn.sendall(answer(head))
            else:
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global accepted
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("ready %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with lock:
            accepted += 1
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
