#!/usr/bin/env python3
"""An example client of deze (Python 3, standard library only).

    python3 docs/client.py NAME [PASSWORD] [--port 4997] [--host 127.0.0.1]
        logs in, pings and prints the settings file and its checksum
    python3 docs/client.py NAME [PASSWORD] --get
        writes the settings file to standard output as it is, and its
        checksum to standard error
    python3 docs/client.py NAME [PASSWORD] --set FILE --checksum HEX
        rewrites the settings file with the bytes of FILE; HEX is the
        checksum that --get printed, so a change made since is not overwritten
    python3 docs/client.py NAME [PASSWORD] --new-password NEW
        prints the settings, then makes NAME with NEW the service's account

While no account is stored, any NAME with an empty PASSWORD logs in from the
machine itself. On failure one line goes to standard error and the exit code
is 1 (2 for a wrong command line). The wire format is described in
docs/protocol.md.
"""
import argparse
import getpass
import hashlib
import os
import socket
import struct
import sys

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


# The settings text is the file's bytes; bytes that are not UTF-8 survive the
# round trip through str.
def from_file_bytes(data):
    return data.decode(errors="surrogateescape")


def to_file_bytes(text):
    return text.encode(errors="surrogateescape")


# The service's answer to a rewrite whose checksum is not the file's.
CHANGED_BY_SOMEONE_ELSE = ("Защита от параллельных изменений: "
                           "настройки уже были изменены кем-то другим")


def os_user():
    try:
        return getpass.getuser()
    except (KeyError, OSError):  # a user id without a name
        return ""


class ServiceError(Exception):
    """An error element: the service sent this text and closed the connection."""


class LoginRefused(Exception):
    """The service refused the login; the connection stays open."""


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
            raise ServiceError(unmarked(data))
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
            raise LoginRefused(unmarked(data))

    def read_settings(self):
        self.request(element(39))
        text = from_file_bytes(self.read(1)[1])
        checksum = struct.unpack("<I", self.read(2)[1])[0]
        self.read(4)
        return text, checksum

    def write_settings(self, text, checksum):
        self.request(element(40, to_file_bytes(text)), element(2, u32(checksum)),
                     element(26, marked(os_user())), element(9))
        return struct.unpack("<I", self.read(2)[1])[0]

    def replace_login(self, name, password):
        salt = os.urandom(16)
        h1 = sha256(name.encode(), salt, password.encode())
        self.request(element(65), element(20, name.encode()), element(21, h1),
                     element(22, salt), element(9))
        self.read(9)


def fail(message):
    print(f"client.py: {message}", file=sys.stderr)
    sys.exit(1)


def reason(error):
    return error.strerror or str(error)


def connect(host, port):
    where = f"{host}:{port}"
    try:
        connection = Connection(host, port)
    except OSError as e:
        fail(f"cannot connect to {where}: {reason(e)}")
    try:
        connection.ping()
    except OSError as e:
        # A peer that the IP masks refuse gets the handshake and is closed.
        fail(f"{where} closed the connection after the handshake ({reason(e)}); "
             f"its IP masks may refuse this address")
    return connection


def run(args, new_text):
    connection = connect(args.host, args.port)
    connection.login(args.name, args.password)
    if args.set is not None:
        try:
            checksum = connection.write_settings(new_text, args.checksum)
        except ServiceError as e:
            if str(e) != CHANGED_BY_SOMEONE_ELSE:
                raise
            fail(f"not rewritten: the settings were changed by someone else since checksum "
                 f"{args.checksum:08X} was read ({e}); read them again")
        print(f"settings rewritten, checksum {checksum:08X}")
        return
    text, checksum = connection.read_settings()
    if args.get:
        sys.stdout.buffer.write(to_file_bytes(text))
        sys.stdout.flush()
        print(f"checksum {checksum:08X}", file=sys.stderr)
        return
    sys.stdout.reconfigure(errors="surrogateescape")  # the file's bytes that are not UTF-8
    print(f"settings (checksum {checksum:08X}):\n{text}")
    if args.new_password is not None:
        connection.replace_login(args.name, args.new_password)
        print(f"the account is now {args.name}")


def checksum_argument(value):
    try:
        checksum = int(value, 16)
    except ValueError:
        checksum = -1
    if not 0 <= checksum <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"not a 32-bit hexadecimal checksum: {value}")
    return checksum


def main():
    parser = argparse.ArgumentParser(description="An example client of deze.")
    parser.add_argument("name")
    parser.add_argument("password", nargs="?", default="")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4997)
    action = parser.add_mutually_exclusive_group()
    action.add_argument("--get", action="store_true",
                        help="write the settings file to standard output, its checksum to standard error")
    action.add_argument("--set", metavar="FILE", help="rewrite the settings file with the bytes of FILE")
    action.add_argument("--new-password", help="make NAME with this password the account")
    parser.add_argument("--checksum", metavar="HEX", type=checksum_argument,
                        help="with --set: the checksum that --get printed")
    args = parser.parse_args()
    if (args.set is None) != (args.checksum is None):
        parser.error("--set FILE and --checksum HEX go together")

    new_text = None
    if args.set is not None:
        try:
            with open(args.set, "rb") as file:
                new_text = from_file_bytes(file.read())
        except OSError as e:
            fail(f"cannot read {args.set}: {e.strerror}")
    try:
        run(args, new_text)
    except LoginRefused as e:
        fail(f"login refused: {e}")
    except ServiceError as e:
        fail(f"the service answered with an error: {e}")
    except OSError as e:
        fail(f"connection to {args.host}:{args.port} lost: {reason(e)}")


if __name__ == "__main__":
    main()
