#!/usr/bin/env python3
"""Hostile clients against a running server, for bench/hostile_clients.sh.

  hostile_clients.py health PORT STOP_FILE      samples GET /health on a new
      connection every 20 ms until STOP_FILE exists; prints count, p50, p99, max (ms)
  hostile_clients.py load KIND PORT COUNT LIMIT  opens COUNT connections of one
      slow KIND from 127.0.1.1 upwards (250 per address), and waits up to LIMIT
      seconds for the server to close them; prints opened, closed, slowest close (s)

Kinds: h2-open-stream (HEADERS without END_STREAM, then nothing), h1-trickle
(a body of one byte a second), unread-answer (64 pipelined requests for a large
answer, none of it read), keyless-body (31 MiB POSTs without a key).
Loopback only.
"""
import asyncio
import os
import socket
import sys
import time

PER_ADDRESS = 250
FIREWALL_PLAN = "/api/v1/network/firewall-plan"


def source_of(index):
    n = index // PER_ADDRESS
    return f"127.0.1.{1 + n}"


def hpack_literal(name, value):
    # Literal field without indexing, new name, no Huffman; lengths under 127.
    name, value = name.encode(), value.encode()
    return bytes([0x00, len(name)]) + name + bytes([len(value)]) + value


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def h2_open_stream(port):
    block = b"".join(
        hpack_literal(n, v)
        for n, v in [(":method", "POST"), (":path", FIREWALL_PLAN), (":scheme", "http"),
                     (":authority", f"127.0.0.1:{port}"), ("content-type", "application/json")])
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    return preface + frame(0x4, 0, 0, b"") + frame(0x1, 0x4, 1, block)  # SETTINGS, HEADERS + END_HEADERS


async def drain_until_closed(reader):
    # Reads (and drops) until the server closes; true on a close.
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                return True
    except (ConnectionError, OSError):
        return True


async def one(kind, index, port, limit, closes):
    host = f"127.0.0.1:{port}"
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if kind == "unread-answer":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((source_of(index), 0))
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
        if kind == "unread-answer":
            # No stream on it: a stream's transport reads into its own buffer,
            # 128 KiB and more, before it pauses.
            with sock:
                await unread_answer(sock, port, limit, closes)
            return
        reader, writer = await asyncio.open_connection(sock=sock)
    except OSError:
        return
    start = time.monotonic()
    closed = False
    try:
        if kind == "h2-open-stream":
            writer.write(h2_open_stream(port))
            await writer.drain()
            closed = await asyncio.wait_for(drain_until_closed(reader), limit)
        elif kind == "h1-trickle":
            writer.write((f"POST {FIREWALL_PLAN} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100000\r\n\r\n").encode())
            await writer.drain()
            reading = asyncio.ensure_future(drain_until_closed(reader))
            while not reading.done() and time.monotonic() - start < limit:
                writer.write(b" ")
                await writer.drain()
                await asyncio.wait([reading], timeout=1)
            closed = reading.done()
            reading.cancel()
        elif kind == "keyless-body":
            writer.write((f"POST /v1/chat/completions HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {31 * 1024 * 1024}\r\n\r\n").encode())
            block = b" " * 65536
            sent = 0
            reading = asyncio.ensure_future(drain_until_closed(reader))
            while sent < 31 * 1024 * 1024 and not reading.done():
                writer.write(block)
                await writer.drain()
                sent += len(block)
            closed = await asyncio.wait_for(reading, limit)
    except (asyncio.TimeoutError, ConnectionError, OSError):
        closed = not isinstance(sys.exc_info()[1], asyncio.TimeoutError)
    if closed:
        closes.append((time.monotonic() - start, None))
    writer.transport.abort()


async def unread_answer(sock, port, limit, closes):
    # Nothing is read: a close shows as a reset of the socket, seen by poll.
    # The server's own reset carries the sequence number of bytes this full
    # buffer dropped, and the kernel discards it; so every second an empty
    # line knocks, which the server never reads, and once it has let go its
    # kernel answers that with a reset that is taken. The send time runs from
    # the last byte this socket's kernel took, as its own count of bytes
    # received tells (the unread queue would too, while nothing reads).
    requests = f"GET /api/v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n" * 64
    start = time.monotonic()
    last_taken = start
    received = 0
    closed = False
    try:
        await asyncio.get_running_loop().sock_sendall(sock, requests.encode())
        while time.monotonic() - start < limit:
            await asyncio.sleep(1)
            now_received = bytes_received(sock)
            if now_received != received:
                received = now_received
                last_taken = time.monotonic()
            if not reset_seen(sock):
                try:
                    sock.send(b"\r\n")
                except BlockingIOError:
                    pass
                await asyncio.sleep(0.05)
            if reset_seen(sock):
                closed = True
                break
    except OSError:
        closed = True
    if closed:
        closes.append((time.monotonic() - start, time.monotonic() - last_taken))


def bytes_received(sock):
    # tcp_info's bytes_received: what the kernel took in order, read or not.
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return int.from_bytes(info[128:136], "little")


def reset_seen(sock):
    import select
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLERR | select.POLLHUP | select.POLLRDHUP)
    return poller.poll(0)


async def load(kind, port, count, limit):
    closes = []
    tasks = []
    for i in range(count):
        tasks.append(asyncio.ensure_future(one(kind, i, port, limit, closes)))
        if i % 100 == 99:
            await asyncio.sleep(0.01)
    await asyncio.gather(*tasks, return_exceptions=True)
    slowest = max(c[0] for c in closes) if closes else float("nan")
    line = f"{kind}: opened {count}, closed by the server {len(closes)}, slowest close {slowest:.1f} s"
    if kind == "unread-answer" and closes:
        line += f" ({max(c[1] for c in closes):.1f} s after the client's kernel last took a byte)"
    print(line)


def health(port, stop_file):
    request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    samples = []
    failures = 0
    while not os.path.exists(stop_file):
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(request)
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            if answer.startswith(b"HTTP/1.1 200 "):
                samples.append((time.monotonic() - start) * 1000)
            else:
                failures += 1
        except OSError:
            failures += 1
        time.sleep(0.02)
    samples.sort()
    if not samples:
        print(f"/health: no answer ({failures} failures)")
        return
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
    print(f"/health: {len(samples)} samples, {failures} failures, p50 {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms, "
          f"max {samples[-1]:.1f} ms")


if __name__ == "__main__":
    if sys.argv[1] == "health":
        health(int(sys.argv[2]), sys.argv[3])
    else:
        asyncio.run(load(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
