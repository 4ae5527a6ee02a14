# Stand-ins for a relay that fails, for the end-to-end scripts. Not a test of
# its own. Each mode listens on 127.0.0.1:PORT, prints "listening" once it
# does, and appends one line per connection to LOG ("<kind> <what was done>"):
#
#   drop PORT LOG RELAY_PORT KINDS [FIRST [COUNT]]: passes every request to the
#       relay and its reply back, except that the reply to a request of one of
#       the frame KINDS (comma separated: 10 deposit, 11 pull, 15 peek) is
#       dropped, from the FIRST such request on (1 by default), COUNT of them
#       (all by default): the relay did the work, the client never hears of it.
#   record PORT LOG RELAY_PORT: passes everything, and for every deposit
#       request (kind 10) appends "10 <location> <first 8 bytes of the blob>
#       <SHA-256 of the blob>" in hex: every blob that ever reached the relay,
#       accepted or not.
#   blackhole PORT LOG: reads the request and never answers.
#   hold PORT LOG RELAY_PORT KINDS: passes every request to the relay and its
#       reply back, except a request of one of the frame KINDS, which is read
#       and never answered nor passed on (a relay black-holed for those only).
#   reset PORT LOG: reads the request and resets the connection.
#   http PORT LOG: answers as a web server would.
import hashlib
import socket
import sys
import threading

from relay_frames import read_raw_frame


def forward(relay_port, request):
    """The relay's reply to one request frame (None when it closed instead)."""
    upstream = socket.create_connection(("127.0.0.1", relay_port))
    try:
        upstream.sendall(request)
        return read_raw_frame(upstream)
    finally:
        upstream.close()


def main():
    mode, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    lock = threading.Lock()
    seen = {"matching": 0}

    def note(text):
        with lock:
            with open(log, "a") as f:
                f.write(text + "\n")

    def serve(client):
        try:
            request = read_raw_frame(client)
            if request is None:
                return
            kind = request[1]
            if mode == "blackhole":
                note("%d held" % kind)
                while client.recv(65536):
                    pass
                return
            if mode == "reset":
                note("%d reset" % kind)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                return
            if mode == "http":
                note("%d http" % kind)
                client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            if mode == "record":
                if kind == 10:
                    body = request[6:]
                    blob = body[88:]
                    note("10 %s %s %s" % (body[:32].hex(), blob[:8].hex(), hashlib.sha256(blob).hexdigest()))
                else:
                    note("%d passed" % kind)
                reply = forward(int(sys.argv[4]), request)
                if reply is not None:
                    client.sendall(reply)
                return
            relay_port, kinds = int(sys.argv[4]), {int(k) for k in sys.argv[5].split(",")}
            if mode == "hold" and kind in kinds:
                note("%d held" % kind)
                while client.recv(65536):
                    pass
                return
            first = int(sys.argv[6]) if len(sys.argv) > 6 else 1
            count = int(sys.argv[7]) if len(sys.argv) > 7 else 1 << 62
            reply = forward(relay_port, request)
            drop = False
            if kind in kinds:
                with lock:
                    seen["matching"] += 1
                    n = seen["matching"]
                drop = first <= n < first + count
            note("%d %s" % (kind, "dropped" if drop else "passed"))
            if reply is not None and not drop:
                client.sendall(reply)
        finally:
            client.close()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(128)
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
