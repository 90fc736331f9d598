"""Opens N keep-alive connections to 127.0.0.1:PORT, asks for / once on each
and reads the answer, prints "ready", and holds them all idle until its
standard input closes. Usage: hold.py PORT N"""

import resource
import socket
import sys

BATCH = 500


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(65536)


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    while len(held) < n:
        batch = [socket.create_connection(("127.0.0.1", port), timeout=30)
                 for _ in range(min(BATCH, n - len(held)))]
        for s in batch:
            s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
        for s in batch:
            read_answer(s)
        held += batch
    print("ready", flush=True)
    sys.stdin.read()
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
