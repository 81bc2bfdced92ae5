#!/usr/bin/env python3
"""Asks the test bed's database daemon (its Unix socket) one or more commands.

Usage: wdb_query.py SOCKET COMMAND...   one command per argument
       wdb_query.py SOCKET -            one command per line of standard input

All commands go over one connection, each as a frame of a 4-byte
little-endian length and the command text; each reply is printed on a line
of its own. Exits 1 when a reply starts with "err" (after printing it), 2 on
a usage or connection fault.
"""
import socket
import struct
import sys

MAX_REPLY = 64 << 20


def read_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("connection closed by the daemon")
        data += chunk
    return bytes(data)


def ask(sock, command):
    body = command.encode()
    sock.sendall(struct.pack("<I", len(body)) + body)
    (length,) = struct.unpack("<I", read_exact(sock, 4))
    if length > MAX_REPLY:
        raise ConnectionError(f"reply of {length} bytes announced")
    return read_exact(sock, length).decode(errors="replace")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    commands = sys.argv[2:]
    if commands == ["-"]:
        commands = [line.rstrip("\n") for line in sys.stdin if line.strip()]
    failed = False
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(sys.argv[1])
            for command in commands:
                reply = ask(sock, command)
                print(reply)
                failed = failed or reply.startswith("err")
    except (OSError, ConnectionError) as error:
        print(f"wdb_query: {error}", file=sys.stderr)
        sys.exit(2)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
