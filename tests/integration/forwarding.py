"""Two helpers for the tests on who the client is, each a process of its
own, run in a network namespace (nsenter):

  proxy LISTEN,... SOURCE UPSTREAM
      a reverse proxy as nginx's `proxy_set_header X-Forwarded-For
      $proxy_add_x_forwarded_for` makes one: each request's
      X-Forwarded-For lines joined, then the client's address appended;
      each client connection gets one upstream connection, made from
      SOURCE. Addresses are HOST:PORT, an IPv6 host in brackets.
  flood TARGET SOURCE,... N SECONDS FORGE
      N keep-alive connections from the SOURCEs in turn, each sending a
      wrong sign-in as soon as the last is answered (one closed is opened
      again), for SECONDS at most; with FORGE 1, each request carries an
      X-Forwarded-For of a random made-up address.

Each prints "ready" once it is in place; the flood prints "done COUNTS"
(statuses) at its end."""

import asyncio
import random
import selectors
import socket
import struct
import sys
import time
from urllib.parse import urlencode

# A close resets the connection, so that the server drops what it had
# queued for it rather than answer a client that is gone.
RESET = struct.pack("ii", 1, 0)
WRONG = urlencode({"username": "owner", "password": "not it"}).encode()
SIGN_IN = (b"POST /login HTTP/1.1\r\nHost: downloads.example.org\r\n"
           b"Content-Type: application/x-www-form-urlencoded\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(WRONG), WRONG))


def split(address):
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port)


# ---- proxy --------------------------------------------------------------------

async def forward(reader, writer, source, upstream):
    client = writer.get_extra_info("peername")[0]
    try:
        up_reader, up_writer = await asyncio.open_connection(*upstream, local_addr=(source, 0))
    except OSError:
        writer.close()
        return

    async def answers():
        try:
            while data := await up_reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        writer.close()

    relay = asyncio.ensure_future(answers())
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head[:-4].split(b"\r\n")
            kept, forwarded, length = lines[:1], [], 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"x-forwarded-for":
                    forwarded.append(value.strip())
                    continue
                if name == b"content-length":
                    length = int(value)
                kept.append(line)
            kept.append(b"X-Forwarded-For: " + b", ".join(forwarded + [client.encode()]))
            body = await reader.readexactly(length)
            up_writer.write(b"\r\n".join(kept) + b"\r\n\r\n" + body)
            await up_writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError, ValueError):
        pass
    up_writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
    up_writer.close()
    await relay


async def proxy(listen, source, upstream):
    servers = [await asyncio.start_server(
        lambda r, w: forward(r, w, source, split(upstream)), *split(a), backlog=1024)
        for a in listen.split(",")]
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


# ---- flood --------------------------------------------------------------------

def flood(target, sources, n, seconds, forge):
    host, port = split(target)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    rng = random.Random(1)
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [bytes to send, bytes received]
    counts = {}
    opened = [0]

    def request():
        if not forge:
            return SIGN_IN
        made_up = "%d.%d.%d.%d" % tuple(rng.randrange(1, 224) for _ in range(4))
        return SIGN_IN.replace(b"\r\n", b"\r\nX-Forwarded-For: %s\r\n" % made_up.encode(), 1)

    def open_one():
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        s.bind((sources[opened[0] % len(sources)], 0))
        opened[0] += 1
        s.setblocking(False)
        s.connect_ex((host, port))
        state[s] = [request(), b""]
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def close(s):
        sel.unregister(s)
        del state[s]
        s.close()

    for _ in range(n):
        open_one()
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, events in sel.select(0.05):
            s = key.fileobj
            st = state[s]
            try:
                if events & selectors.EVENT_WRITE and st[0]:
                    st[0] = st[0][s.send(st[0]):]
                    if not st[0]:
                        sel.modify(s, selectors.EVENT_READ)
                    continue
                data = s.recv(65536) if events & selectors.EVENT_READ else None
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data is None:
                continue
            if not data:
                counts["closed"] = counts.get("closed", 0) + 1
                close(s)
                open_one()
                continue
            st[1] += data
            head_end = st[1].find(b"\r\n\r\n")
            if head_end < 0:
                continue
            length = 0
            for line in st[1][:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(st[1]) < head_end + 4 + length:
                continue
            status = st[1][9:12].decode("ascii", "replace")
            counts[status] = counts.get(status, 0) + 1
            st[1] = st[1][head_end + 4 + length:]
            st[0] = request()
            sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    print("done %s" % " ".join("%s=%d" % kv for kv in sorted(counts.items())), flush=True)
    for s in list(state):
        close(s)


if __name__ == "__main__":
    if sys.argv[1] == "proxy":
        asyncio.run(proxy(*sys.argv[2:5]))
    else:
        target, sources, n, seconds, forge = sys.argv[2:7]
        flood(target, sources.split(","), int(n), float(seconds), forge == "1")
