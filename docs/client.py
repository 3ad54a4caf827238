#!/usr/bin/env python3
"""An example client of deze (Python 3, standard library only).

    python3 docs/client.py NAME [PASSWORD] [--port 4997] [--host 127.0.0.1]
        logs in, pings and prints the settings file and its checksum
    python3 docs/client.py NAME [PASSWORD] --new-password NEW
        then makes NAME with NEW the service's account

While no account is stored, any NAME with an empty PASSWORD logs in from the
machine itself. The wire format is described in docs/protocol.md.
"""
import argparse
import getpass
import hashlib
import os
import socket
import struct

PRELUDE = bytes.fromhex("C906 74696F000100 07040A000000")


def element(tag, data=b""):
    if len(data) <= 240:
        return bytes([tag, len(data)]) + data
    return bytes([0xFF, tag]) + struct.pack("<I", len(data)) + data


def u32(value):
    return struct.pack("<I", value)


def marked(text):
    return b"\x07\x0b" + text.encode() if text else b""


def unmarked(data):
    return data[2:].decode() if data[:2] == b"\x07\x0b" else data.decode("cp1251")


def sha256(*parts):
    return hashlib.sha256(b":".join(parts)).digest()


class Connection:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        self.pending = b""
        self.sock.sendall(PRELUDE)
        if self.take(len(PRELUDE)) != PRELUDE:
            raise ConnectionError("not a deze service")

    def take(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the service")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def read(self, expected=None):
        tag, size = self.take(2)
        if tag == 0xFF:
            tag, size = size, struct.unpack("<I", self.take(4))[0]
        data = self.take(size)
        if tag == 13:
            raise RuntimeError(unmarked(data))
        if expected is not None and tag != expected:
            raise ConnectionError(f"tag {tag} where {expected} was expected")
        return tag, data

    def request(self, *elements):
        self.sock.sendall(b"".join(elements))

    def ping(self):
        self.request(element(6), element(9))
        self.read(103)

    def login(self, name, password):
        self.request(element(64, marked(name)))
        challenge = {}
        while (reply := self.read())[0] != 9:
            challenge[reply[0]] = reply[1]
        h1 = sha256(name.encode(), challenge[22], password.encode())
        self.request(element(21, sha256(h1, challenge[24])))
        tag, data = self.read()
        if tag != 10:
            raise PermissionError(unmarked(data))

    def read_settings(self):
        self.request(element(39))
        text = self.read(1)[1].decode()
        checksum = struct.unpack("<I", self.read(2)[1])[0]
        self.read(4)
        return text, checksum

    def write_settings(self, text, checksum):
        self.request(element(40, text.encode()), element(2, u32(checksum)),
                     element(26, marked(getpass.getuser())), element(9))
        return struct.unpack("<I", self.read(2)[1])[0]

    def replace_login(self, name, password):
        salt = os.urandom(16)
        h1 = sha256(name.encode(), salt, password.encode())
        self.request(element(65), element(20, name.encode()), element(21, h1),
                     element(22, salt), element(9))
        self.read(9)


def main():
    parser = argparse.ArgumentParser(description="An example client of deze.")
    parser.add_argument("name")
    parser.add_argument("password", nargs="?", default="")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4997)
    parser.add_argument("--new-password", help="make NAME with this password the account")
    args = parser.parse_args()

    connection = Connection(args.host, args.port)
    connection.ping()
    connection.login(args.name, args.password)
    text, checksum = connection.read_settings()
    print(f"settings (checksum {checksum:08X}):\n{text}")
    if args.new_password is not None:
        connection.replace_login(args.name, args.new_password)
        print(f"the account is now {args.name}")


if __name__ == "__main__":
    main()
