# Raw relay frames for the end-to-end scripts' Python clients: framing, exact
# reads, and a request header with its proof of work done here. The scripts
# find it on PYTHONPATH (use_relay_frames in lib.sh). Not a test of its own.
import hashlib
import os
import socket
import struct
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def frame(kind, body):
    return bytes([1, kind]) + struct.pack(">I", len(body)) + body


def read_exact(s, n):
    """n bytes from the socket, or None when it ends first."""
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def body_length(head):
    return struct.unpack(">I", head[2:6])[0]


def read_frame(s):
    """The next frame as (kind, body), or None when the socket ends before
    its header; the body is None when it ends inside the body."""
    head = read_exact(s, 6)
    if head is None:
        return None
    return head[1], read_exact(s, body_length(head))


def read_raw_frame(s):
    """The next frame's bytes, header and all, as they came; None when the
    socket ends first."""
    head = read_exact(s, 6)
    body = None if head is None else read_exact(s, body_length(head))
    return None if body is None else head + body


def request(op, queue, payload, bits):
    """A request header for queue with a proof of work of `bits` over
    `payload`, a fresh timestamp and nonce, and an all-zero capability. With
    bits 0 every counter passes: the nonce alone keeps requests apart."""
    ts, nonce = int(time.time()), int.from_bytes(os.urandom(8), "big")
    pre = bytes([op]) + queue + struct.pack(">QQ", ts, nonce) + hashlib.sha256(payload).digest()
    pow = 0
    while True:
        h = hashlib.sha256(b"velmora/v1/pow" + pre + struct.pack(">Q", pow)).digest()
        if int.from_bytes(h, "big") >> (256 - bits) == 0:
            break
        pow += 1
    return queue + struct.pack(">QQQ", ts, nonce, pow) + bytes(32)
