#!/usr/bin/env python3
"""Hostile clients against a running server, for bench/hostile_clients.sh.

  hostile_clients.py health PORT STOP_FILE      samples GET /health on a new
      connection every 20 ms until STOP_FILE exists; prints count, p50, p99, max (ms)
  hostile_clients.py load KIND PORT COUNT LIMIT  opens COUNT connections of one
      slow KIND from 127.0.1.1 upwards (250 per address), and waits up to LIMIT
      seconds for the server to close them; prints opened, closed, slowest close (s)

Kinds: h2-open-stream (HEADERS without END_STREAM, then nothing), h1-trickle
(a body of one byte a second), unread-answer (64 pipelined requests for a large
answer, none of it read), keyless-body (31 MiB POSTs without a key), and the
31 MiB bodies of keyless-jobs (POST /api/v1/jobs without a key), keyless-login
(POST /api/v1/security/login), health-body (GET /health) and keyed-chat (chat
completions with the key in BENCH_KEY, all at once).

  hostile_clients.py event-streams PORT COUNT SECONDS SCENARIO  with the stand-in
      engine's scenario file SCENARIO made slow (600 chunks a second apart) and
      the engine unloaded, submits one streamed job of m1 with the key in
      BENCH_KEY, and COUNT clients from 127.0.0.1 ask for its event stream,
      each on its own connection, after every refusal again once its
      Retry-After has passed, on a new connection whenever the server closes
      one, for SECONDS; then cancels the job, makes the scenario quick again
      and unloads the engine; prints the answers, the streams and the closes
  hostile_clients.py held-logins PORT COUNT SECONDS  COUNT keyless connections
      from 127.0.1.1 to 127.0.1.8 announce an 8,192-byte login body, send
      8,190 bytes and wait, each opened again once the server answers or
      closes it (after the answer's Retry-After); meanwhile, every 3 s, a
      keyed 1 MiB chat of m1 (BENCH_KEY) from 127.0.0.1; prints the holders'
      answers and each chat's answer and time
  hostile_clients.py account-flood PORT HOLDERS THREADS SECONDS  meant to
      run as another account than the server's: HOLDERS keyless login
      bodies held as held-logins holds them, and THREADS threads sending
      wrong logins, each from a new address of 127.0.0.0/8, for SECONDS;
      prints the holders' answers and the tries
  hostile_clients.py login-probes PORT SECONDS EVERY  with the administrator
      password set (or set here), from the 5th second until SECONDS, the
      right password from 127.0.0.1 every EVERY seconds, tried once each;
      prints each one's answer and time
  hostile_clients.py held-keyed-bodies PORT CLIENTS MIB SECONDS  CLIENTS
      chats of m1 of MIB MiB with the key in BENCH_KEY, each sent but for its
      last two bytes and held, opened again once answered or closed, for
      SECONDS; from the 5th second, every 3 s, a keyless login (a wrong
      password, of another account as the login floods' attackers are) and a
      1 MiB chat of m1 with BENCH_OTHER_KEY; prints the answers and their times
  hostile_clients.py bodies PORT CLIENTS MIB SECONDS [PROBE_MIB]  CLIENTS keyed
      clients (BENCH_KEY) each post chats of MIB MiB one after the other for
      SECONDS (in four processes), after a 503 or 429 again once its
      Retry-After has passed; they name a model not installed, so each is
      answered 400 once decoded; with
      PROBE_MIB, from the 5th second, a client of another key (BENCH_OTHER_KEY)
      posts a chat of m1 of PROBE_MIB MiB the same way until it is answered
      200, again and again; prints the answers, and each probe's tries and time

  hostile_clients.py hold PORT COUNT SECONDS   holds COUNT HTTP/2 connections
      from 127.0.0.1, each with a request that never ends, opening a new one
      whenever the server closes one, for SECONDS; prints opened and closed
  hostile_clients.py aborted PORT ROUNDS COUNT  ROUNDS rounds of COUNT uploads
      (POST /v1/files with the key in BENCH_KEY, 4 MiB announced) from
      127.0.1.x, each reset by its client after 64 KiB; prints the uploads
  hostile_clients.py logins PORT ADDRESSES CLIENTS SECONDS  sets the
      administrator password, then CLIENTS clients (another account: nobody
      when run as root, unless BENCH_SAME_ACCOUNT is set; the same for
      login-networks' threads) send wrong logins as fast as
      they go from ADDRESSES addresses of 127.0.2.0 upwards, for SECONDS;
      meanwhile, every few seconds, the right password from a fresh address of
      127.0.9.x, tried until it gets in; prints the answers and the tries
  hostile_clients.py held-uploads PORT SECONDS  the key in BENCH_KEY, and each
      of BENCH_HOLDING_KEYS (comma-separated), holds 4 uploads that trickle
      600 bytes a second for SECONDS; the first tries a fifth; meanwhile the
      key in BENCH_OTHER_KEY uploads 1 KiB every 5 s; prints the answers and
      their times
  hostile_clients.py login-networks PORT THREADS SECONDS  with the
      administrator password set (or set here), THREADS threads send wrong
      logins as fast as they go, each from a new address of 127.0.0.0/8;
      meanwhile, every few seconds, the right password from [::1], tried until
      it gets in; prints the answers and the tries
Loopback only.
"""
import asyncio
import json
import multiprocessing
import os
import socket
import sys
import time
import urllib.error
import urllib.request

PER_ADDRESS = 250
FIREWALL_PLAN = "/api/v1/network/firewall-plan"
BIG = 31 * 1024 * 1024
# Kinds of one large body: method, path, whether it carries the key.
BIG_BODIES = {
    "keyless-body": ("POST", "/v1/chat/completions", False),
    "keyless-jobs": ("POST", "/api/v1/jobs", False),
    "keyless-login": ("POST", "/api/v1/security/login", False),
    "health-body": ("GET", "/health", False),
    "keyed-chat": ("POST", "/v1/chat/completions", True),
}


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


async def read_status_until_closed(reader, statuses):
    # The answer's status is counted, then the rest is read (and dropped)
    # until the server closes; false for an answer that keeps the connection.
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            chunk = await reader.read(65536)
            if not chunk:
                return True
            head += chunk
        status = head.split(b" ", 2)[1].decode()
        statuses[status] = statuses.get(status, 0) + 1
        if b"connection: close" not in head.lower():
            return False
        return await drain_until_closed(reader)
    except (ConnectionError, OSError):
        return True


async def one(kind, index, port, limit, closes, statuses):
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
        elif kind in BIG_BODIES:
            method, path, keyed = BIG_BODIES[kind]
            key = f"Authorization: Bearer {os.environ['BENCH_KEY']}\r\n" if keyed else ""
            # A chat whose one message is the whole body; the others are blanks.
            prefix = b'{"model":"m","messages":[{"role":"user","content":"' if keyed else b""
            suffix = b'"}]}' if keyed else b""
            filler = b"a" if keyed else b" "
            writer.write((f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n{key}"
                          f"Content-Length: {BIG}\r\n\r\n").encode() + prefix)
            block = filler * 65536
            sent = len(prefix)
            reading = asyncio.ensure_future(read_status_until_closed(reader, statuses))
            while sent < BIG - len(suffix) and not reading.done():
                piece = block[:BIG - len(suffix) - sent]
                writer.write(piece)
                await writer.drain()
                sent += len(piece)
            if not reading.done():
                writer.write(suffix)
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


async def run_staggered(count, start):
    # start(i) for i below count, a hundred at a time 10 ms apart, until all have ended.
    tasks = []
    for i in range(count):
        tasks.append(asyncio.ensure_future(start(i)))
        if i % 100 == 99:
            await asyncio.sleep(0.01)
    await asyncio.gather(*tasks, return_exceptions=True)


async def connect_before(port, end, source="127.0.0.1"):
    # A connection from `source`, tried again 100 ms after each failure; None once `end` has passed.
    while time.monotonic() < end:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((source, 0))
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
            return await asyncio.open_connection(sock=sock)
        except OSError:
            sock.close()
            await asyncio.sleep(0.1)
    return None


async def load(kind, port, count, limit):
    closes = []
    statuses = {}
    await run_staggered(count, lambda i: one(kind, i, port, limit, closes, statuses))
    slowest = max(c[0] for c in closes) if closes else float("nan")
    line = f"{kind}: opened {count}, closed by the server {len(closes)}, slowest close {slowest:.1f} s"
    if kind == "unread-answer" and closes:
        line += f" ({max(c[1] for c in closes):.1f} s after the client's kernel last took a byte)"
    if statuses:
        line += ", answers " + ", ".join(f"{n} x {s}" for s, n in sorted(statuses.items()))
    print(line)


async def hold(port, count, seconds):
    # One program on 127.0.0.1: COUNT connections, each an HTTP/2 request
    # that never ends, each one renewed as soon as the server closes it.
    end = time.monotonic() + seconds
    opened = closed = 0

    async def holder():
        nonlocal opened, closed
        while time.monotonic() < end:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                await asyncio.sleep(0.1)
                continue
            opened += 1
            try:
                writer.write(h2_open_stream(port))
                await writer.drain()
                if await asyncio.wait_for(drain_until_closed(reader), max(0.1, end - time.monotonic())):
                    closed += 1
            except (asyncio.TimeoutError, ConnectionError, OSError):
                pass
            writer.transport.abort()

    await run_staggered(count, lambda i: holder())
    print(f"local-hold: {count} held from 127.0.0.1 for {seconds:.0f} s, opened {opened}, closed by the server {closed}")


async def aborted(port, rounds, count):
    # Uploads that their clients give up: a multipart head announcing 4 MiB,
    # 64 KiB of it, then a reset.
    boundary = "bench"
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n").encode() + b"a" * 65536
    head = (f"POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {os.environ['BENCH_KEY']}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {4 * 1024 * 1024}\r\n\r\n").encode()
    done = 0

    async def upload(index):
        nonlocal done
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((source_of(index), 0))
            sock.setblocking(False)
            loop = asyncio.get_running_loop()
            await loop.sock_connect(sock, ("127.0.0.1", port))
            await loop.sock_sendall(sock, head + part)
            done += 1
        except OSError:
            pass
        finally:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()

    for _ in range(rounds):
        await asyncio.gather(*(upload(i) for i in range(count)), return_exceptions=True)
    print(f"aborted-uploads: {rounds} rounds of {count}, {done} sent their 64 KiB and reset")


RIGHT_PASSWORD = "bench-right-password"


def login_once(port, source, password, host="127.0.0.1"):
    # One login on a new connection from `source` to `host`: the status, the error code, the time.
    body = json.dumps({"username": "admin", "password": password}).encode()
    request = (f"POST /api/v1/security/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    start = time.monotonic()
    answer = b""
    try:
        with socket.create_connection((host, port), timeout=30, source_address=(source, 0)) as s:
            s.sendall(request)
            while chunk := s.recv(65536):
                answer += chunk
    except OSError:
        return "failed", "", time.monotonic() - start
    head, _, text = answer.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/1.1 ") else "failed"
    try:
        code = json.loads(text)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        code = ""
    return status, code, time.monotonic() - start


def probe_until_in(port, source, host="127.0.0.1"):
    # The right password from `source`, tried until it gets in, 5 tries at most.
    tries = []
    while len(tries) < 5:
        status, code, took = login_once(port, source, RIGHT_PASSWORD, host)
        tries.append((code or status, took))
        if status == "200":
            break
    return tries


def probes_line(label, probes):
    firsts = [len(t) for t in probes if t[-1][0] == "200"]
    line = f"{label}: {len(probes)} probes, in on try " + ", ".join(f"{k}: {firsts.count(k)}" for k in sorted(set(firsts)))
    line += f"; not in within 5 tries: {len(probes) - len(firsts)}"
    line += f"; slowest try {max(took for t in probes for _, took in t) * 1000:.0f} ms" if probes else ""
    line += "; each probe's tries (s): " + " ".join("/".join(f"{took:.1f}" for _, took in t) for t in probes)
    refused = [c for t in probes for c, _ in t if c != "200"]
    if refused:
        line += "; refusals " + ", ".join(f"{refused.count(c)} x {c}" for c in sorted(set(refused)))
    return line


def as_another_account():
    # Attackers are another local account than the server's and the probes'
    # (nobody, when the driver runs as root), unless BENCH_SAME_ACCOUNT is set.
    if os.getuid() == 0 and not os.environ.get("BENCH_SAME_ACCOUNT"):
        # What a connection imports lazily, while the interpreter's own files may still be read.
        import encodings.idna  # noqa: F401
        import pwd
        nobody = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)


def attack(port, addresses, clients, client, end, counted):
    # Wrong logins one after the other, from the next address each time.
    as_another_account()
    answers = {}
    i = client
    while time.monotonic() < end:
        status, code, _ = login_once(port, f"127.0.{2 + i % addresses // 250}.{1 + i % addresses % 250}", "wrong")
        answers[code or status] = answers.get(code or status, 0) + 1
        i += clients
    counted.put(answers)


def logins(port, addresses, clients, seconds):
    ensure_password(port)
    end = time.monotonic() + seconds
    # Each client a process of its own, so that the probes' times are not
    # the attackers' wait for the interpreter.
    counted = multiprocessing.Queue()
    attackers = [multiprocessing.Process(target=attack, args=(port, addresses, clients, c, end, counted))
                 for c in range(clients)]
    for process in attackers:
        process.start()
    # The flood first has every address try once; then a probe every 4 s.
    time.sleep(5)
    probes = []
    probe = 0
    while time.monotonic() < end - 4:
        probes.append(probe_until_in(port, f"127.0.9.{1 + probe}"))
        probe += 1
        time.sleep(4)
    answers = {}
    for _ in attackers:
        for code, n in counted.get().items():
            answers[code] = answers.get(code, 0) + n
    for process in attackers:
        process.join()
    total = sum(answers.values())
    print(f"logins: {clients} clients from {addresses} addresses for {seconds:.0f} s, {total} wrong tries "
          f"({total / seconds:.0f} a second): " + ", ".join(f"{n} x {c}" for c, n in sorted(answers.items())))
    print(probes_line("the right password from a fresh address", probes))


def upload_head(port, key, length):
    return (f"POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {key}\r\n"
            f"Connection: close\r\nContent-Type: multipart/form-data; boundary=bench\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def upload_parts(filename):
    return (b"--bench\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n"
            b"--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename.encode() +
            b"\"\r\nContent-Type: text/plain\r\n\r\n")


async def whole_answer(port, request):
    # One request on a new connection that the server closes after its answer:
    # the status, the error code or the file id, the time.
    start = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        answer = await asyncio.wait_for(reader.read(-1), 60)
        writer.close()
    except (asyncio.TimeoutError, OSError):
        return "failed", "", time.monotonic() - start
    took = time.monotonic() - start
    head, _, text = answer.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/1.1 ") else "failed"
    try:
        value = json.loads(text)
        detail = value["error"]["code"] if "error" in value else value.get("id", "")
    except (ValueError, KeyError, TypeError, AttributeError):
        detail = ""
    return status, detail, took


async def small_upload(port, key):
    # A whole 1 KiB upload, deleted again when it was taken.
    body = upload_parts("small.txt") + b"x" * 1024 + b"\r\n--bench--\r\n"
    status, detail, took = await whole_answer(port, upload_head(port, key, len(body)) + body)
    if status == "200":
        await whole_answer(port, (f"DELETE /v1/files/{detail} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                  f"Authorization: Bearer {key}\r\nConnection: close\r\n\r\n").encode())
        detail = ""
    return status, detail, took


async def held_uploads(port, seconds):
    # The holding keys: BENCH_KEY, and those of BENCH_HOLDING_KEYS (comma-separated).
    held_keys = [os.environ["BENCH_KEY"]] + [k for k in os.environ.get("BENCH_HOLDING_KEYS", "").split(",") if k]
    other_key = os.environ["BENCH_OTHER_KEY"]
    end = time.monotonic() + seconds

    async def holder(key):
        # Announces 4 MiB and sends 600 bytes a second; true when no answer came.
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        reading = asyncio.ensure_future(reader.read(1))
        try:
            writer.write(upload_head(port, key, 4 * 1024 * 1024) + upload_parts("slow.txt"))
            while time.monotonic() < end and not reading.done():
                writer.write(b"a" * 600)
                await writer.drain()
                await asyncio.wait([reading], timeout=1)
        except OSError:
            pass
        answered = reading.done()
        reading.cancel()
        writer.transport.abort()
        return not answered

    holders = [asyncio.ensure_future(holder(key)) for key in held_keys for _ in range(4)]
    await asyncio.sleep(3)
    fifth = await small_upload(port, held_keys[0])
    others = []
    while time.monotonic() < end - 5:
        others.append(await small_upload(port, other_key))
        await asyncio.sleep(5)
    still_open = sum(await asyncio.gather(*holders))
    taken = [took for status, _, took in others if status == "200"]
    refused = [f"{status} {detail}" for status, detail, _ in others if status != "200"]
    line = (f"held-uploads: 4 uploads of each of {len(held_keys)} keys trickled 600 B/s for {seconds:.0f} s, "
            f"{still_open} still open at the end; the first key's fifth: {fifth[0]} {fifth[1]} in {fifth[2]:.2f} s; "
            f"another key's uploads: {len(taken)} of {len(others)} taken")
    if taken:
        line += f", slowest {max(taken):.2f} s"
    if refused:
        line += "; refused: " + ", ".join(f"{refused.count(r)} x {r}" for r in sorted(set(refused)))
    print(line)


def ensure_password(port):
    # The administrator password of the login kinds, set unless it is.
    base = f"http://127.0.0.1:{port}/api/v1"
    security = json.load(urllib.request.urlopen(base + "/security"))
    if security["admin_password_enabled"]:
        return
    change = {"revision": security["revision"], "enabled": True, "username": "admin", "password": RIGHT_PASSWORD}
    urllib.request.urlopen(urllib.request.Request(base + "/security/password", data=json.dumps(change).encode(),
                                                  method="PUT", headers={"Content-Type": "application/json"}))


def fresh_address_attack(port, threads, end, counted):
    # THREADS threads, each try from an address of 127.0.0.0/8 not used before.
    import itertools
    import threading
    as_another_account()
    numbers = itertools.count()
    answers = {}
    lock = threading.Lock()

    def attacker():
        while time.monotonic() < end:
            n = next(numbers)
            source = f"127.{10 + n // 64770 % 240}.{n // 254 % 255}.{1 + n % 254}"
            status, code, _ = login_once(port, source, "wrong")
            with lock:
                answers[code or status] = answers.get(code or status, 0) + 1

    running = [threading.Thread(target=attacker) for _ in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()
    counted.put(answers)


def login_networks(port, threads, seconds):
    ensure_password(port)
    end = time.monotonic() + seconds
    # The attackers in a process of their own, so that the probes' times are
    # not their wait for the interpreter.
    counted = multiprocessing.Queue()
    attack_process = multiprocessing.Process(target=fresh_address_attack, args=(port, threads, end, counted))
    attack_process.start()
    time.sleep(5)
    probes = []
    while time.monotonic() < end - 4:
        probes.append(probe_until_in(port, "::1", host="::1"))
        time.sleep(4)
    answers = counted.get()
    attack_process.join()
    total = sum(answers.values())
    print(f"login-networks: {threads} threads, a new address of 127.0.0.0/8 for every try, for {seconds:.0f} s, "
          f"{total} wrong tries ({total / seconds:.0f} a second): " +
          ", ".join(f"{n} x {c}" for c, n in sorted(answers.items())))
    print(probes_line("the right password from [::1]", probes))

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


# Event streams, held bodies, bodies past the budget: the request of a chat
# whose body takes `megabytes` MiB in all, and its answer.
def chat_request(port, key, megabytes, model="m1"):
    prefix = b'{"model":"' + model.encode() + b'","messages":[{"role":"user","content":"'
    suffix = b'"}]}'
    body = prefix + b"a" * (int(megabytes * 1048576) - len(prefix) - len(suffix)) + suffix
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {key}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    return head, body


async def read_head(reader):
    # The status and the fields of an answer's head.
    lines = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if value:
            fields[name.strip().lower()] = value.strip()
    return lines[0].split(" ", 2)[1], fields


async def read_answer(reader):
    # A whole answer with a length or chunks: status, fields, body.
    status, fields = await read_head(reader)
    if "content-length" in fields:
        return status, fields, await reader.readexactly(int(fields["content-length"]))
    body = b""
    if fields.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            body += await reader.readexactly(size + 2)
            if size == 0:
                return status, fields, body
    return status, fields, await reader.read()


def error_code(body):
    try:
        return json.loads(body)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        return ""


def retry_after(fields, default=1.0):
    try:
        return float(fields["retry-after"])
    except (KeyError, ValueError):
        return default


async def send_and_answer(reader, writer, head, body):
    # Writes the request while watching for an early answer (one given on
    # the head, before the body is read); returns that answer.
    answer = asyncio.ensure_future(read_answer(reader))
    writer.write(head)
    sent = 0
    while sent < len(body) and not answer.done():
        writer.write(body[sent:sent + 65536])
        sent += 65536
        drained = asyncio.ensure_future(writer.drain())
        await asyncio.wait([drained, answer], return_when=asyncio.FIRST_COMPLETED)
        if not drained.done():
            drained.cancel()
        elif drained.exception() is not None and not answer.done():
            answer.cancel()
            raise ConnectionError("closed while sending")
    return await answer


def quietly(call):
    try:
        return call()
    except urllib.error.HTTPError as error:
        return error


def unload_engine(port):
    # The engine reads its scenario when it starts; a job still ending keeps it busy a moment.
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/engine/unload", data=b"{}", method="POST",
                                     headers={"Content-Type": "application/json"})
    for _ in range(100):
        if quietly(lambda: urllib.request.urlopen(request)).status == 200:
            return
        time.sleep(0.2)
    raise RuntimeError("the engine stays busy")


async def event_streams(port, count, seconds, scenario):
    key = os.environ["BENCH_KEY"]
    quick = open(scenario).read()
    with open(scenario, "w") as out:
        out.write('{"chunks":600,"chunk_interval_ms":1000,"prompt_tokens":64}')
    unload_engine(port)
    submission = json.dumps({"request": {"model": "m1", "messages": [{"role": "user", "content": "hi"}],
                                         "stream": True}}).encode()
    job = json.load(urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{port}/api/v1/jobs", data=submission, method="POST",
        headers={"Content-Type": "application/json", "Authorization": f"Bearer {key}"})))
    request = (f"GET /api/v1/jobs/{job['id']}/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Authorization: Bearer {key}\r\n\r\n").encode()
    end = time.monotonic() + seconds
    answers = {}
    counts = {"streams": 0, "stream closes": 0, "waiting closes": 0, "connections": 0, "most open": 0, "open": 0}

    async def client():
        while connection := await connect_before(port, end):
            reader, writer = connection
            counts["connections"] += 1
            try:
                while True:
                    writer.write(request)
                    status, fields = await asyncio.wait_for(read_head(reader), max(0.1, end - time.monotonic()))
                    if status == "200":
                        counts["streams"] += 1
                        counts["open"] += 1
                        counts["most open"] = max(counts["most open"], counts["open"])
                        try:
                            await asyncio.wait_for(drain_until_closed(reader), max(0.1, end - time.monotonic()))
                            counts["stream closes"] += 1
                        finally:
                            counts["open"] -= 1
                        break
                    body = await reader.readexactly(int(fields.get("content-length", "0")))
                    code = f"{status} {error_code(body)}".strip()
                    answers[code] = answers.get(code, 0) + 1
                    if fields.get("connection", "").lower() == "close":
                        break
                    await asyncio.sleep(min(retry_after(fields), max(0.0, end - time.monotonic())))
                    if time.monotonic() >= end:
                        break
            except asyncio.TimeoutError:
                pass
            except (asyncio.IncompleteReadError, ConnectionError, OSError):
                counts["waiting closes"] += 1
            writer.transport.abort()

    await run_staggered(count, lambda i: client())
    quietly(lambda: urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{port}/api/v1/jobs/{job['id']}", data=b"{}", method="DELETE",
        headers={"Content-Type": "application/json", "Authorization": f"Bearer {key}"})))
    with open(scenario, "w") as out:
        out.write(quick)
    unload_engine(port)
    print(f"event-streams: {count} clients of one key on one job from 127.0.0.1 for {seconds:.0f} s, "
          f"{counts['connections']} connections: {counts['streams']} streams (at most {counts['most open']} "
          f"at once), {counts['stream closes']} closed by the server; refusals "
          + ", ".join(f"{n} x {c}" for c, n in sorted(answers.items()))
          + f"; {counts['waiting closes']} connections closed while they waited to ask again")


async def chat_once(port, head, body):
    # One chat on a new connection: its status and code (or the error that
    # ended it) and the answer's fields.
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        status, fields, text = await asyncio.wait_for(send_and_answer(reader, writer, head, body), 60)
        writer.transport.abort()
        return status, f"{status} {error_code(text)}".strip(), fields
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError) as error:
        return None, type(error).__name__, {}


def probe_chats(port, key, megabytes, every, until_ok, start, end, results):
    # One process: from `start` until `end`, a chat every `every` seconds (or
    # as soon as the last one is done), each tried once or, with `until_ok`,
    # again after each refusal's Retry-After until it is answered 200; puts
    # each probe's answers and time.
    async def probes():
        head, body = chat_request(port, key, megabytes)
        await asyncio.sleep(max(0.0, start - time.monotonic()))
        found = []
        while time.monotonic() < end:
            began = time.monotonic()
            tries = []
            while time.monotonic() < end + 60:
                status, code, fields = await chat_once(port, head, body)
                tries.append(code)
                if status == "200" or not until_ok:
                    break
                await asyncio.sleep(retry_after(fields))
            found.append((tries, time.monotonic() - began))
            await asyncio.sleep(max(0.0, began + every - time.monotonic()))
        return found
    results.put(asyncio.run(probes()))


def login_head(port):
    # A keyless login of 8,192 bytes, and all of it but its last two.
    head = (f"POST /api/v1/security/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Content-Type: application/json\r\nContent-Length: 8192\r\n\r\n").encode()
    return head, b'{"username":"admin","password":"' + b"a" * (8190 - 32)


async def hold_bodies(port, count, end, head, partial, source):
    # `count` connections from source(i), each sending `head` and `partial`
    # and waiting; opened again once the server answers (after its
    # Retry-After) or closes, until `end`. Returns the connections, those
    # closed without an answer, and the answers.
    answers = {}
    opened = closed = 0

    async def holder(index):
        nonlocal opened, closed
        while connection := await connect_before(port, end, source(index)):
            reader, writer = connection
            opened += 1
            pause = 0.0
            try:
                writer.write(head + partial)
                status, fields, text = await asyncio.wait_for(read_answer(reader), max(0.1, end - time.monotonic()))
                code = f"{status} {error_code(text)}".strip()
                answers[code] = answers.get(code, 0) + 1
                pause = retry_after(fields, 0.0)
            except asyncio.TimeoutError:
                pass
            except (asyncio.IncompleteReadError, ConnectionError, OSError):
                closed += 1
            writer.transport.abort()
            await asyncio.sleep(min(pause, max(0.0, end - time.monotonic())))

    await run_staggered(count, holder)
    return opened, closed, answers


def held_line(label, held):
    opened, closed, answers = held
    return (f"{label}, {opened} connections, {closed} closed without an answer; answers "
            + ", ".join(f"{n} x {c}" for c, n in sorted(answers.items())))


async def held_logins(port, count, seconds):
    key = os.environ["BENCH_KEY"]
    end = time.monotonic() + seconds
    results = multiprocessing.Queue()
    prober = multiprocessing.Process(target=probe_chats,
                                     args=(port, key, 1, 3, False, time.monotonic() + 5, end, results))
    prober.start()
    head, partial = login_head(port)
    held = await hold_bodies(port, count, end, head, partial, lambda i: f"127.0.1.{1 + i % 8}")
    probes = results.get()
    prober.join()
    print(held_line(f"held-logins: {count} keyless from 8 addresses for {seconds:.0f} s", held))
    print("  keyed 1 MiB chats every 3 s: " + probes_summary(probes))


def probe_logins(port, password, every, start, end, results, another_account=False):
    # One process: from `start` until `end`, a login from 127.0.0.1 every
    # `every` seconds, each tried once; puts each one's answer and time.
    if another_account:
        as_another_account()
    time.sleep(max(0.0, start - time.monotonic()))
    found = []
    while time.monotonic() < end:
        began = time.monotonic()
        status, code, took = login_once(port, "127.0.0.1", password)
        found.append(([code or status], took))
        time.sleep(max(0.0, began + every - time.monotonic()))
    results.put(found)


async def account_flood(port, holders, threads, seconds):
    # Run as another account than the server's: its keyless login bodies held
    # open from 127.0.1.x, and wrong logins from a new address of
    # 127.0.0.0/8 for every try.
    end = time.monotonic() + seconds
    counted = multiprocessing.Queue()
    attack_process = multiprocessing.Process(target=fresh_address_attack, args=(port, threads, end, counted))
    attack_process.start()
    head, partial = login_head(port)
    held = await hold_bodies(port, holders, end, head, partial, lambda i: f"127.0.1.{1 + i % 8}")
    answers = counted.get()
    attack_process.join()
    total = sum(answers.values())
    print(held_line(f"account-flood as uid {os.getuid()}: {holders} login bodies held from 8 addresses for "
                    f"{seconds:.0f} s", held))
    print(f"  {threads} threads of wrong logins, a new address of 127.0.0.0/8 for every try: {total} tries "
          f"({total / seconds:.0f} a second): " + ", ".join(f"{n} x {c}" for c, n in sorted(answers.items())))


def login_probes(port, seconds, every):
    # The right password from 127.0.0.1 every `every` seconds from the 5th, each tried once.
    ensure_password(port)
    results = multiprocessing.Queue()
    start = time.monotonic() + 5
    probe_logins(port, RIGHT_PASSWORD, every, start, start - 5 + seconds, results)
    probes = results.get()
    print(f"  the right password from 127.0.0.1 (uid {os.getuid()}) every {every:g} s, one try each: "
          + probes_summary(probes))


async def held_keyed_bodies(port, clients, megabytes, seconds):
    # One key's chats held open, all but their last two bytes sent; a keyless
    # login and another key's 1 MiB chat every 3 s beside them.
    end = time.monotonic() + seconds
    logins, chats = multiprocessing.Queue(), multiprocessing.Queue()
    # The logins' wrong tries are another account's, so that the probes' own window stays whole for later kinds.
    probers = [multiprocessing.Process(target=probe_logins,
                                       args=(port, "wrong", 3, time.monotonic() + 5, end, logins, True)),
               multiprocessing.Process(target=probe_chats, args=(port, os.environ["BENCH_OTHER_KEY"], 1, 3, False,
                                                                 time.monotonic() + 5, end, chats))]
    for prober in probers:
        prober.start()
    head, body = chat_request(port, os.environ["BENCH_KEY"], megabytes)
    held = await hold_bodies(port, clients, end, head, body[:-2], lambda i: "127.0.0.1")
    found_logins, found_chats = logins.get(), chats.get()
    for prober in probers:
        prober.join()
    print(held_line(f"held-keyed-bodies: {clients} chats of {megabytes:g} MiB of one key held for {seconds:.0f} s",
                    held))
    print("  keyless logins every 3 s: " + probes_summary(found_logins))
    print("  another key's 1 MiB chats every 3 s: " + probes_summary(found_chats))


def probes_summary(probes):
    codes = [tries[-1] for tries, _ in probes]
    return (", ".join(f"{codes.count(c)} x {c}" for c in sorted(set(codes)))
            + (f"; slowest {max(t for _, t in probes):.2f} s; each (s): " + " ".join(f"{t:.1f}" for _, t in probes)
               if probes else ""))


def body_clients(port, clients, megabytes, end, results):
    # One process of `clients` clients, each posting its chat one after the other.
    async def run():
        # A model not installed: each body is answered once decoded, so only the budget holds them back.
        head, body = chat_request(port, os.environ["BENCH_KEY"], megabytes, "m")
        answers = {}

        async def client():
            while connection := await connect_before(port, end):
                reader, writer = connection
                pause = 0.0
                try:
                    while time.monotonic() < end:
                        status, fields, text = await asyncio.wait_for(send_and_answer(reader, writer, head, body), 60)
                        code = f"{status} {error_code(text)}".strip()
                        answers[code] = answers.get(code, 0) + 1
                        if status in ("429", "503"):
                            pause = retry_after(fields)
                        if fields.get("connection", "").lower() == "close" or pause:
                            break
                except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError) as error:
                    answers[type(error).__name__] = answers.get(type(error).__name__, 0) + 1
                writer.transport.abort()
                await asyncio.sleep(min(pause, max(0.0, end - time.monotonic())))

        await asyncio.gather(*(client() for _ in range(clients)), return_exceptions=True)
        return answers
    results.put(asyncio.run(run()))


def bodies(port, clients, megabytes, seconds, probe_megabytes):
    # The clients in four processes, so that together they send faster than one interpreter.
    end = time.monotonic() + seconds
    probes = multiprocessing.Queue()
    prober = None
    if probe_megabytes:
        prober = multiprocessing.Process(target=probe_chats, args=(port, os.environ["BENCH_OTHER_KEY"], probe_megabytes,
                                                                   1, True, time.monotonic() + 5, end, probes))
        prober.start()
    counted = multiprocessing.Queue()
    senders = [multiprocessing.Process(target=body_clients, args=(port, clients // 4 + (i < clients % 4), megabytes,
                                                                  end, counted))
               for i in range(4)]
    for sender in senders:
        sender.start()
    answers = {}
    for _ in senders:
        for code, n in counted.get().items():
            answers[code] = answers.get(code, 0) + n
    for sender in senders:
        sender.join()
    print(f"bodies: {clients} keyed clients of {megabytes:g} MiB chats for {seconds:.0f} s: "
          + ", ".join(f"{n} x {c}" for c, n in sorted(answers.items())))
    if prober:
        found = probes.get()
        prober.join()
        print(f"  {probe_megabytes:g} MiB chats of another key, each until answered 200: "
              + "; ".join(f"{len(tries)} tries in {took:.1f} s ({', '.join(sorted(set(tries)))})"
                          for tries, took in found))


if __name__ == "__main__":
    if sys.argv[1] == "health":
        health(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "event-streams":
        asyncio.run(event_streams(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]))
    elif sys.argv[1] == "held-logins":
        asyncio.run(held_logins(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])))
    elif sys.argv[1] == "account-flood":
        asyncio.run(account_flood(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
    elif sys.argv[1] == "login-probes":
        login_probes(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    elif sys.argv[1] == "held-keyed-bodies":
        asyncio.run(held_keyed_bodies(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])))
    elif sys.argv[1] == "bodies":
        bodies(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]),
               float(sys.argv[6]) if len(sys.argv) > 6 else 0)
    elif sys.argv[1] == "held-uploads":
        asyncio.run(held_uploads(int(sys.argv[2]), float(sys.argv[3])))
    elif sys.argv[1] == "login-networks":
        login_networks(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif sys.argv[1] == "hold":
        asyncio.run(hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])))
    elif sys.argv[1] == "logins":
        logins(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif sys.argv[1] == "aborted":
        asyncio.run(aborted(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    else:
        asyncio.run(load(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
