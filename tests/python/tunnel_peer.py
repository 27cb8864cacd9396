#!/usr/bin/env python3
"""The extension's end of the relay tunnel, written apart from the daemon's code on Python's
`cryptography` package, behind a minimal WebSocket server (the relay's place) on 127.0.0.1.

Usage: tunnel_peer.py <psk as hex>
Prints "port N", then one line per event: "text <bytes> <records>" for each whole message (which
it answers with the same text, its ASCII letters in upper case), "close <code>" for the daemon's close record,
"relay close <code>" for the WebSocket close; "fail <why>" and exit status 1 on any fault.
A message "close please" is answered with a close record 4000 "bye" instead.
The four labels are read from the daemon's labels header, which both ends share.
"""
import base64
import hashlib
import hmac
import pathlib
import re
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
HEADER = (ROOT / "src" / "Protocol" / "ProofLabels.hpp").read_text(encoding="utf-8")


def label(name):
    return re.search(name + r' = "([^"]*)"', HEADER).group(1).encode("ascii")


SALT, KEY, RESPONDER_MAC, INITIATOR_MAC = (label(n) for n in
                                           ("TunnelSalt", "TunnelKey", "TunnelResponderMac", "TunnelInitiatorMac"))
PIECE = 262144


def fail(why):
    print("fail " + why, flush=True)
    sys.exit(1)


class Stream:
    """The server side of one WebSocket connection: unmasked frames out, masked frames in."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def exact(self, n):
        while len(self.buffer) < n:
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                fail("connection ended")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def upgrade(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.conn.recv(4096)
            if not chunk:
                fail("no upgrade request")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", head).group(1)
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def read(self):
        """(opcode, payload) of the next whole message; pings are answered."""
        while True:
            b0, b1 = self.exact(2)
            if not b0 & 0x80 or not b1 & 0x80:
                fail("fragmented or unmasked frame")
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.exact(8))[0]
            mask = self.exact(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.exact(n))) if n < 4096 else \
                bytes(a ^ b for a, b in zip(self.exact(n), mask * (n // 4 + 1)))
            opcode = b0 & 0x0F
            if opcode == 9:
                self.write(10, payload)
                continue
            return opcode, payload

    def write(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.conn.sendall(head + payload)


def main():
    psk = bytes.fromhex(sys.argv[1])
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("port %d" % server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    stream = Stream(conn)
    stream.upgrade()

    # M1 -> M2
    opcode, m1 = stream.read()
    if opcode != 2 or len(m1) != 83 or m1[0] != 1:
        fail("bad M1")
    kind = m1[1:2]
    own = ec.generate_private_key(ec.SECP256R1())
    point = own.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), m1[2:67])
    shared = own.exchange(ec.ECDH(), peer)
    m2_head = b"\x02" + point + bytes(range(16))
    th = hashlib.sha256(m1 + m2_head).digest()
    salt = hashlib.sha256(SALT + kind + psk).digest()
    okm = HKDF(algorithm=hashes.SHA256(), length=96, salt=salt, info=KEY + kind + th).derive(shared)
    to_extension, to_daemon, mac_key = okm[:32], okm[32:64], okm[64:]
    mac = hmac.new(mac_key, RESPONDER_MAC + th, hashlib.sha256).digest()
    stream.write(2, m2_head + mac)

    # M3
    opcode, m3 = stream.read()
    if opcode == 8:
        print("relay close %d" % (struct.unpack(">H", m3[:2])[0] if len(m3) >= 2 else 0), flush=True)
        return
    expected = b"\x03" + hmac.new(mac_key, INITIATOR_MAC + th + mac, hashlib.sha256).digest()
    if opcode != 2 or not hmac.compare_digest(m3, expected):
        fail("bad M3")

    opener, sealer = AESGCM(to_extension), AESGCM(to_daemon)
    counters = {"in": 0, "out": 0}

    def nonce_and_data(direction, counter):
        c = struct.pack(">Q", counter)
        return b"\0\0\0\0" + c, KEY + bytes([direction]) + c

    def seal(kind_byte, payload):
        counter = counters["out"]
        counters["out"] += 1
        nonce, data = nonce_and_data(2, counter)
        return b"\x10" + struct.pack(">Q", counter) + sealer.encrypt(nonce, bytes([kind_byte]) + payload, data)

    def send_text(text):
        pieces = [text[i:i + PIECE] for i in range(0, len(text), PIECE)] or [b""]
        for i, piece in enumerate(pieces):
            stream.write(2, seal(1 if i == len(pieces) - 1 else 3, piece))

    message, records = b"", 0
    while True:
        opcode, record = stream.read()
        if opcode == 8:
            print("relay close %d" % (struct.unpack(">H", record[:2])[0] if len(record) >= 2 else 0), flush=True)
            stream.write(8, struct.pack(">H", 1000))
            return
        if opcode != 2 or record[0] != 0x10 or struct.unpack(">Q", record[1:9])[0] != counters["in"]:
            fail("bad record frame or counter")
        nonce, data = nonce_and_data(1, counters["in"])
        plain = opener.decrypt(nonce, record[9:], data)
        counters["in"] += 1
        records += 1
        if plain[0] == 3:
            if len(plain) - 1 != PIECE:
                fail("bad fragment")
            message += plain[1:]
            continue
        if plain[0] == 2:
            code = struct.unpack(">H", plain[1:3])[0]
            print("close %d %s" % (code, plain[3:].decode("utf-8")), flush=True)
            continue
        if plain[0] != 1:
            fail("unknown record type")
        message += plain[1:]
        text = message.decode("utf-8")
        print("text %d %d" % (len(message), records), flush=True)
        message_bytes, message, records = message, b"", 0
        if text == "close please":
            stream.write(2, seal(2, struct.pack(">H", 4000) + b"bye"))
        else:
            send_text(message_bytes.upper())  # ASCII letters only


if __name__ == "__main__":
    main()
