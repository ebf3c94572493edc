#!/usr/bin/env python3
# The driver of soak_load.sh: CLIENTS clients, each sending a request every
# 1 to 2 s for MINUTES minutes, the mix of an ordinary day: chat completions
# plain and streamed, Responses, a file upload and its delete, job lists and
# settings reads. One more connection asks GET /health every 50 ms. At the
# end of each minute it prints that minute's requests, their p50 and p99, the
# /health p99, the server's resident memory, the job records kept (jobs.json
# with its journal applied), how many of them say RESULT_MEMORY_LIMIT (their
# result made room in the memory budget) and the bytes the server wrote that minute
# (write_bytes of /proc/<pid>/io). Any answer that is not 2xx is counted by
# kind and status, and the run fails if there was one.
#
# SLOW of the clients send only streamed chats and streamed Responses and
# read them at 4 KiB a second through a 4 KiB receive buffer, a new
# connection each. Their streams stay out of the latencies; each is counted
# as whole (every chunk, then [DONE] or response.completed), ended with an
# error event, or cut short (anything else), and the run fails on one cut
# short.
#
#   soak_load.py PORT PID DATA_DIR KEY MINUTES CLIENTS SLOW
import collections
import http.client
import json
import os
import random
import socket
import sys
import threading
import time

port, pid, data_dir, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
minutes, clients, slow_clients = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
# The stand-in's answer comes in this many content chunks (soak_load.sh).
ANSWER_CHUNKS = 32
SLOW_RATE = 4096

lock = threading.Lock()
latencies = []
health = []
refusals = collections.Counter()
# The first answer of each kind and status that was not 2xx.
samples = {}
# Slow readers' streams this minute, and over the run, by how they ended.
slow_ends = collections.Counter()
slow_total = collections.Counter()
# The first stream cut short, of each kind.
cut_samples = {}
stop = threading.Event()

CHAT = {"model": "m1", "messages": [{"role": "user", "content": "hello there"}]}


def connect():
    return http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def call(connection, method, path, body=None, content_type="application/json", authorized=True):
    headers = {}
    if authorized:
        headers["Authorization"] = "Bearer " + key
    if body is not None:
        headers["Content-Type"] = content_type
    connection.request(method, path, body=body, headers=headers)
    answer = connection.getresponse()
    text = answer.read()
    return answer.status, text


def chat(connection):
    return call(connection, "POST", "/v1/chat/completions", json.dumps(CHAT))


def chat_streamed(connection):
    return call(connection, "POST", "/v1/chat/completions", json.dumps(dict(CHAT, stream=True)))


def responses(connection):
    return call(connection, "POST", "/v1/responses", json.dumps({"model": "m1", "store": False, "input": "hello there"}))


def file_upload_and_delete(connection):
    boundary = "soak%016x" % random.getrandbits(64)
    content = os.urandom(2048).hex().encode()
    body = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
        f"Content-Type: text/plain\r\n\r\n"
    ).encode() + content + f"\r\n--{boundary}--\r\n".encode()
    status, text = call(connection, "POST", "/v1/files", body, "multipart/form-data; boundary=" + boundary)
    if status != 200:
        return status, text
    return call(connection, "DELETE", "/v1/files/" + json.loads(text)["id"])


def job_list(connection):
    return call(connection, "GET", "/api/v1/jobs")


def settings_read(connection):
    return call(connection, "GET", "/api/v1/settings", authorized=False)


MIX = [(chat, 25), (chat_streamed, 20), (responses, 15), (file_upload_and_delete, 10), (job_list, 15),
       (settings_read, 15)]
KINDS = [kind for kind, _ in MIX]
WEIGHTS = [weight for _, weight in MIX]


def client(seed):
    chooser = random.Random(seed)
    connection = connect()
    time.sleep(chooser.uniform(0, 2))
    while not stop.is_set():
        kind = chooser.choices(KINDS, WEIGHTS)[0]
        start = time.monotonic()
        try:
            status, text = kind(connection)
        except (OSError, http.client.HTTPException) as error:
            status, text = type(error).__name__, b""
            connection.close()
            connection = connect()
        elapsed = time.monotonic() - start
        with lock:
            latencies.append(elapsed)
            if not (isinstance(status, int) and 200 <= status < 300):
                refusals[(kind.__name__, status)] += 1
                samples.setdefault((kind.__name__, status), text[:300])
        stop.wait(chooser.uniform(1, 2))


def read_slowly(body):
    """One streamed POST read at SLOW_RATE; the answer's head and its body."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(120)
    sock.connect(("127.0.0.1", port))
    path, payload = body
    text = json.dumps(payload).encode()
    sock.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {key}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(text)}\r\nConnection: close\r\n\r\n"
                  ).encode() + text)
    received = bytearray()
    start = time.monotonic()
    try:
        while True:
            piece = sock.recv(SLOW_RATE)
            if not piece:
                break
            received += piece
            # No faster than SLOW_RATE bytes a second on average.
            ahead = len(received) / SLOW_RATE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    finally:
        sock.close()
    head, _, raw = bytes(received).partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return head, raw
    body_bytes = bytearray()
    while raw:
        size_line, _, rest = raw.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        body_bytes += rest[:size]
        raw = rest[size + 2:]
    return head, bytes(body_bytes)


def chat_stream_end(head, body):
    if not head.startswith(b"HTTP/1.1 200"):
        return "refused"
    events = [event for event in body.decode(errors="replace").split("\n\n") if event]
    if not events or events[-1] != "data: [DONE]":
        return "cut"
    if any(event.startswith('data: {"error"') for event in events):
        return "error event"
    chunks = sum(1 for event in events if '"content":"w' in event)
    return "whole" if chunks == ANSWER_CHUNKS else "cut"


def responses_stream_end(head, body):
    if not head.startswith(b"HTTP/1.1 200"):
        return "refused"
    names = [line[len("event: "):] for line in body.decode(errors="replace").split("\n") if line.startswith("event: ")]
    if not names:
        return "cut"
    if names[-1] == "response.failed":
        return "error event"
    deltas = names.count("response.output_text.delta")
    return "whole" if names[-1] == "response.completed" and deltas == ANSWER_CHUNKS else "cut"


SLOW_KINDS = [
    ("chat_stream", ("/v1/chat/completions", dict(CHAT, stream=True)), chat_stream_end),
    ("responses_stream", ("/v1/responses", {"model": "m1", "store": False, "input": "hello there", "stream": True}),
     responses_stream_end),
]


def slow_client(seed):
    chooser = random.Random(seed)
    time.sleep(chooser.uniform(0, 2))
    while not stop.is_set():
        name, body, judge = chooser.choice(SLOW_KINDS)
        try:
            head, text = read_slowly(body)
            end = judge(head, text)
        except (OSError, ValueError) as error:
            head, text, end = type(error).__name__.encode(), b"", "cut"
        with lock:
            slow_ends[end] += 1
            slow_total[end] += 1
            if end in ("cut", "refused"):
                cut_samples.setdefault((name, end), head[:200] + b" ... " + text[-300:])
        stop.wait(chooser.uniform(1, 2))


def health_sampler():
    connection = connect()
    while not stop.is_set():
        start = time.monotonic()
        try:
            connection.request("GET", "/health")
            answer = connection.getresponse()
            answer.read()
            ok = answer.status == 200
        except (OSError, http.client.HTTPException):
            connection.close()
            connection = connect()
            ok = False
        elapsed = time.monotonic() - start
        with lock:
            health.append(elapsed)
            if not ok:
                refusals[("health", "failed")] += 1
        stop.wait(0.05)


def resident_mib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def written_bytes():
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def released_for_memory(record):
    return record.get("result_unavailable") == "RESULT_MEMORY_LIMIT"


def job_records():
    # What a start reads: jobs.json, then each journal segment's lines in order.
    # The records, those whose result made room in the memory budget, and the
    # size of jobs.json.
    try:
        with open(os.path.join(data_dir, "jobs.json")) as file:
            records = {record["id"]: released_for_memory(record) for record in json.load(file)}
    except FileNotFoundError:
        records = {}
    segments = sorted((int(name.rsplit(".", 1)[1]), name) for name in os.listdir(data_dir)
                      if name.startswith("jobs.journal."))
    for _, name in segments:
        with open(os.path.join(data_dir, name), "rb") as file:
            for line in file:
                if not line.endswith(b"\n"):
                    break
                entry = json.loads(line)
                if "job" in entry:
                    records[entry["job"]["id"]] = released_for_memory(entry["job"])
                else:
                    records.pop(entry["removed"], None)
    return len(records), sum(records.values()), os.path.getsize(os.path.join(data_dir, "jobs.json")) if os.path.exists(
        os.path.join(data_dir, "jobs.json")) else 0


def pick(samples, q):
    return samples[min(len(samples) - 1, int(q * len(samples)))] if samples else 0.0


threads = [threading.Thread(target=client, args=(seed,), daemon=True) for seed in range(clients - slow_clients)]
threads += [threading.Thread(target=slow_client, args=(1000 + seed,), daemon=True) for seed in range(slow_clients)]
threads.append(threading.Thread(target=health_sampler, daemon=True))
for thread in threads:
    thread.start()

print("%6s %9s %9s %9s %12s %8s %9s %9s %10s %14s %19s" % ("minute", "requests", "p50 s", "p99 s", "health p99",
                                                           "RSS MiB", "jobs", "released", "jobs.json", "written bytes",
                                                           "slow whole/err/cut"),
      flush=True)
written = written_bytes()
for minute in range(1, minutes + 1):
    time.sleep(60)
    with lock:
        taken, latencies[:] = sorted(latencies), []
        sampled, health[:] = sorted(health), []
        ends = dict(slow_ends)
        slow_ends.clear()
    now_written = written_bytes()
    jobs, released, file_bytes = job_records()
    slow = "%d/%d/%d" % (ends.get("whole", 0), ends.get("error event", 0), ends.get("cut", 0) + ends.get("refused", 0))
    print("%6d %9d %9.3f %9.3f %10.1f ms %8.1f %9d %9d %10d %14d %19s" % (
        minute, len(taken), pick(taken, 0.50), pick(taken, 0.99), pick(sampled, 0.99) * 1000, resident_mib(), jobs,
        released, file_bytes, now_written - written, slow), flush=True)
    written = now_written
stop.set()
for thread in threads:
    thread.join(timeout=130)
print("slow readers' streams:", dict(slow_total), flush=True)
failed = False
if refusals:
    print("answers that were not 2xx:", dict(refusals), flush=True)
    for (kind, status), text in samples.items():
        print("  first %s %s: %s" % (kind, status, text.decode(errors="replace")), flush=True)
    failed = True
if slow_total["cut"] or slow_total["refused"]:
    for (kind, end), text in cut_samples.items():
        print("  first %s %s: %s" % (kind, end, text.decode(errors="replace")), flush=True)
    failed = True
sys.exit(1 if failed else 0)
