#!/usr/bin/env python3
"""A web proxy for the SSL socket suites on a loopback port it chooses and
prints on a line.

"web_proxy.py relay PORT" takes any CONNECT, prints its request line,
answers 200 and relays the connection to 127.0.0.1:PORT, so that the host
it names need not resolve.

"web_proxy.py MODE" appends each request head to request.txt, sends the
answer MODE names (refuse, auth, malformed, endless, close) and closes.
"""
import socket
import sys
import threading

ANSWERS = {
    "refuse": b"HTTP/1.0 403 Forbidden\r\n\r\n",
    "auth": b"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
    "malformed": b"garbage\r\n\r\n",
    "endless": b"HTTP/1.0 200 OK\r\n" + b"X-Fill: " + b"a" * 20000 + b"\r\n\r\n",
    "close": b"HTTP/1.0 2",
}


def read_head(conn):
    """The request head, octet by octet: what follows it is the tunnel's."""
    head = b""
    while b"\r\n\r\n" not in head:
        part = conn.recv(1)
        if not part:
            break
        head += part
    return head


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    mode = sys.argv[1]
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        head = read_head(client)
        if mode == "relay":
            print(head.split(b"\r\n")[0].decode(), flush=True)
            server = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
            client.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
            threading.Thread(target=pump, args=(client, server), daemon=True).start()
            threading.Thread(target=pump, args=(server, client), daemon=True).start()
            continue
        with open("request.txt", "ab") as log:
            log.write(head)
        try:
            client.sendall(ANSWERS[mode])
        except OSError:
            pass
        client.close()


if __name__ == "__main__":
    main()
