#!/usr/bin/env python3
"""A TCP peer on loopback for the network driver's tests.

Listens on a free port, prints it, serves one connection as the mode says
and prints what it saw:
  sink    reads to the end; prints the byte count and whether every byte
          followed the pattern (byte i == (7 * i + 3) % 256)
  reset   closes at once with a reset (SO_LINGER on, 0 seconds)
  close   sends "hi" and closes normally
"""
import socket
import struct
import sys

mode = sys.argv[1]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(1)
server.settimeout(120)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
conn.settimeout(120)
if mode == "sink":
    count = 0
    ok = True
    while True:
        data = conn.recv(65536)
        if not data:
            break
        for i, b in enumerate(data):
            if b != (7 * (count + i) + 3) % 256:
                ok = False
                break
        count += len(data)
    print(count, "ok" if ok else "bad", flush=True)
elif mode == "reset":
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
elif mode == "close":
    conn.sendall(b"hi")
conn.close()
server.close()
