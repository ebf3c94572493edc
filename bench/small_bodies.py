#!/usr/bin/env python3
# The driver of small_bodies.sh: one key's HTTP/2 connections, each holding
# 100 streams that each declare a 65,536-byte chat body, send 60,000 bytes of
# it and then 300 bytes every 0.5 s, a stream opened again as soon as the
# server ends one; beside them /health every 100 ms and another key's chat
# every second, and the server's resident memory every 0.5 s.
#
#   small_bodies.py PORT SERVER_PID KEY OTHER_KEY CONNECTIONS SECONDS
import asyncio
import http.client
import json
import sys
import threading
import time

port, server_pid, key, other_key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
connections, seconds = int(sys.argv[5]), float(sys.argv[6])
DECLARED, FIRST, PIECE, STREAMS = 65536, 60000, 300, 100
# What a stream may send before the server opens its window.
WINDOW = 65535


def hpack_literal(name, value):
    # Literal field without indexing, new name, no Huffman; lengths under 127.
    name, value = name.encode(), value.encode()
    return bytes([0x00, len(name)]) + name + bytes([len(value)]) + value


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def data_frames(stream, payload):
    # DATA frames within the default largest frame, 16 KiB.
    return b"".join(frame(0x0, 0, stream, payload[at:at + 16384]) for at in range(0, len(payload), 16384))


HEAD = b"".join(hpack_literal(n, v) for n, v in [
    (":method", "POST"), (":path", "/v1/chat/completions"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
    ("content-type", "application/json"), ("content-length", str(DECLARED)), ("authorization", "Bearer " + key)])
FIRST_BYTES = b'{"model":"m1","messages":[{"role":"user","content":"' + b"a" * (FIRST - 52)
counts = {"opened": 0, "ended": 0, "busy": 0, "other": 0, "connections lost": 0}


async def connection(end):
    # One connection: its streams, each sent its first bytes, then a piece every 0.5 s.
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["connections lost"] += 1
            await asyncio.sleep(0.5)
            continue
        writer.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b""))
        sent = {}  # stream id: bytes sent
        answers = {}  # stream id: the answer's bytes so far
        next_id = [1]
        # The connection's window: what may be sent on all streams before the server lets in more.
        window = [65535]

        def open_streams():
            out = []
            while len(sent) < STREAMS and window[0] >= len(FIRST_BYTES):
                stream = next_id[0]
                next_id[0] += 2
                sent[stream] = len(FIRST_BYTES)
                window[0] -= len(FIRST_BYTES)
                out.append(frame(0x1, 0x4, stream, HEAD) + data_frames(stream, FIRST_BYTES))
                counts["opened"] += 1
            return b"".join(out)

        async def read_frames():
            buffer = b""
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    return
                buffer += chunk
                while len(buffer) >= 9:
                    length = int.from_bytes(buffer[:3], "big")
                    if len(buffer) < 9 + length:
                        break
                    kind, flags = buffer[3], buffer[4]
                    stream = int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF
                    payload = buffer[9:9 + length]
                    buffer = buffer[9 + length:]
                    if kind == 0x4 and not flags & 0x1:
                        writer.write(frame(0x4, 0x1, 0, b""))
                    elif kind == 0x8 and stream == 0:
                        window[0] += int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                    elif kind == 0x0 and stream in sent:
                        answers[stream] = answers.get(stream, b"") + payload
                    ended = (kind in (0x0, 0x1) and flags & 0x1) or kind == 0x3
                    if ended and stream in sent:
                        del sent[stream]
                        text = answers.pop(stream, b"")
                        counts["ended"] += 1
                        counts["busy" if b"REQUEST_BODIES_BUSY" in text else "other"] += 1
                        # Our side of it ends too: it no longer counts against the connection's streams.
                        if kind != 0x3:
                            writer.write(frame(0x3, 0, stream, (8).to_bytes(4, "big")))
                writer.write(open_streams())

        reading = asyncio.ensure_future(read_frames())
        try:
            while time.monotonic() < end and not reading.done():
                pieces = []
                for stream, bytes_sent in sent.items():
                    if bytes_sent + PIECE <= WINDOW and window[0] >= PIECE:
                        pieces.append(frame(0x0, 0, stream, b"a" * PIECE))
                        sent[stream] = bytes_sent + PIECE
                        window[0] -= PIECE
                writer.write(b"".join(pieces))
                await writer.drain()
                await asyncio.sleep(0.5)
        except (ConnectionError, OSError):
            pass
        if time.monotonic() < end:
            counts["connections lost"] += 1
        reading.cancel()
        writer.transport.abort()


def resident_kib():
    with open(f"/proc/{server_pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def watch(end, samples, health, chats):
    # Memory every 0.5 s, /health every 100 ms, another key's chat every second.
    next_chat = time.monotonic()
    while time.monotonic() < end:
        samples.append((time.monotonic(), resident_kib()))
        for _ in range(5):
            began = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", "/health")
                ok = c.getresponse().status == 200
                c.close()
            except OSError:
                ok = False
            health.append((time.monotonic() - began, ok))
            if time.monotonic() >= next_chat:
                next_chat += 1
                began = time.monotonic()
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    c.request("POST", "/v1/chat/completions",
                              body=json.dumps({"model": "m1", "messages": [{"role": "user", "content": "hi"}]}),
                              headers={"Content-Type": "application/json", "Authorization": "Bearer " + other_key})
                    status = c.getresponse().status
                    c.close()
                except OSError:
                    status = 0
                chats.append((time.monotonic() - began, status))
            time.sleep(0.1)


async def main():
    end = time.monotonic() + seconds
    samples, health, chats = [], [], []
    before = resident_kib()
    watcher = threading.Thread(target=watch, args=(end, samples, health, chats))
    watcher.start()
    await asyncio.gather(*(connection(end) for _ in range(connections)))
    watcher.join()
    peak = max(kib for _, kib in samples)
    last_half = [kib for at, kib in samples if at >= samples[0][0] + seconds / 2]
    latencies = sorted(latency for latency, _ in health)
    failures = sum(1 for _, ok in health if not ok)
    chat_statuses = {}
    for _, status in chats:
        chat_statuses[status] = chat_statuses.get(status, 0) + 1
    print(f"{connections} connections x {STREAMS} streams of {DECLARED}-byte bodies for {seconds:.0f} s: "
          f"{counts['opened']} streams opened, {counts['busy']} answered 503 REQUEST_BODIES_BUSY, "
          f"{counts['other']} other answers, {counts['connections lost']} connections lost")
    print(f"  server resident memory: {before // 1024} MiB before, peak {peak // 1024} MiB, "
          f"second half {min(last_half) // 1024}-{max(last_half) // 1024} MiB")
    print(f"  /health: {len(latencies)} probes, {failures} failed, p50 {latencies[len(latencies) // 2] * 1000:.1f} ms, "
          f"p99 {latencies[int(len(latencies) * 0.99)] * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms")
    print(f"  another key's chats, one a second: {chat_statuses}, slowest {max(t for t, _ in chats):.2f} s")


asyncio.run(main())
