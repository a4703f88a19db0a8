#!/usr/bin/python3
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Prints the expected Base45 texts, pairing codes and inspect digests used by
the protocol tests, computed here independently of the C++ code. Run it and
paste its output into the tables when a case changes."""
import base64
import ipaddress
import struct

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"


def b45(data: bytes) -> str:
    out = []
    for i in range(0, len(data) - 1, 2):
        n = data[i] * 256 + data[i + 1]
        c, n = n % 45, n // 45
        d, e = n % 45, n // 45
        out += [ALPHABET[c], ALPHABET[d], ALPHABET[e]]
    if len(data) % 2:
        n = data[-1]
        out += [ALPHABET[n % 45], ALPHABET[n // 45]]
    return "".join(out)


SEED = bytes(range(32))
DIGEST = bytes(range(0x80, 0xA0))


def payload(host_kind, host_bytes, port, user, seed=SEED, digest=DIGEST):
    p = bytes([host_kind]) + host_bytes + struct.pack(">H", port)
    return p + bytes([len(user)]) + user + seed + digest


def host_field(host: str):
    try:
        parts = host.split(".")
        if len(parts) == 4 and all(x.isdigit() and str(int(x)) == x and int(x) < 256 for x in parts):
            return 1, bytes(int(x) for x in parts)
    except ValueError:
        pass
    try:
        return 2, ipaddress.IPv6Address(host).packed
    except ValueError:
        return 3, bytes([len(host)]) + host.encode()


def code(host, port, user, seed=SEED, digest=DIGEST):
    kind, hb = host_field(host)
    return "OL4:" + b45(payload(kind, hb, port, user.encode(), seed, digest))


def c_bytes(b: bytes) -> str:
    return '"' + "".join(f"\\x{x:02x}" for x in b) + '"'


print("// base45")
for data in [b"AB", b"Hello!!", b"base-45", b"ietf!", b"\xff\xff", b"\xff", b"", b"\x00", b"\x00\x00",
             bytes(range(0, 256, 17))]:
    print(f"{c_bytes(data)} -> {b45(data)!r}")

print("// envelope codes (seed 00..1f, digest 80..9f)")
for host, port, user in [("192.168.1.20", 22, "alice"), ("FE80:0:0:0:0:0:0:1", 2222, "root"),
                         ("::ffff:1.2.3.4", 22, "u"), ("::1.2.3.4", 22, "u"),
                         ("host.example", 65535, "bob"), ("[::1]", 22, "u"), ("01.2.3.4", 22, "u")]:
    print(f"{host} {port} {user} -> {code(host, port, user)}")

print("// inspect: seed's first byte 01 instead of 00; port 0")
print(code("192.168.1.20", 22, "alice", seed=b"\x01" + SEED[1:]))
print("OL4:" + b45(payload(3, b"\x01a", 0, b"u")))

print("// lengths")
for host_len, user_len in [(200, 38), (200, 39), (200, 40)]:
    c = code("h" * host_len, 22, "u" * user_len)
    print(f"host {host_len} user {user_len}: payload {69 + host_len + user_len} code {len(c)}")

print("// inspect digest (unpadded standard Base64 of 80..9f)")
print(base64.b64encode(DIGEST).decode().rstrip("="))
