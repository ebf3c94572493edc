#!/usr/bin/env python3
# The login kinds of bench/login_lan.sh, run inside its network namespace:
# every client binds the address of the LAN machine it plays.
#
#   login_lan.py device PORT   one device's wrong passwords from 41 addresses of 192.168.77.0/24
#   login_lan.py flood PORT    wrong logins from 16,500 /24s, not waiting for the answers
import os
import re
import socket
import subprocess
import sys
import threading
import time
from collections import Counter

SERVER = "10.77.0.1"
WRONG = b'{"username":"admin","password":"wrong-password"}'
RIGHT = b'{"username":"admin","password":"12345678"}'


def login(port, source, body, wait=True, timeout=30.0, retry_after=False):
    request = (f"POST /api/v1/security/login HTTP/1.1\r\nHost: {SERVER}:{port}\r\n"
               f"Content-Type: application/json\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.bind((source, 0))
            s.connect((SERVER, port))
            s.sendall(request)
            if not wait:
                return "sent"
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            status = answer[9:12].decode() or "closed"
            # A refusal by its code: LOGIN_LIMIT, LOGIN_BUSY.
            code = re.search(rb'"code":"([A-Z_]+)"', answer) if status == "429" else None
            retry = re.search(rb"(?i)retry-after: *([0-9]+)", answer) if code and retry_after else None
            return status + (" " + code.group(1).decode() if code else "") + (f" (Retry-After {retry.group(1).decode()})" if retry else "")
    except socket.timeout:
        return "timeout"
    except OSError:
        return "error"


def every(seconds, count, start, work):
    """Runs work(i) `count` times, `seconds` apart, from `start` (a monotonic time)."""
    results = []
    for i in range(count):
        time.sleep(max(0.0, start + i * seconds - time.monotonic()))
        results.append(work(i))
    return results


def codes(results):
    return ", ".join(f"{n} x {code}" for code, n in sorted(Counter(results).items()))


def device(port):
    addresses = [f"192.168.77.{host}" for host in range(1, 42)]
    stop = threading.Event()
    attack = Counter()
    lock = threading.Lock()

    def attacker(address):
        while not stop.is_set():
            code = login(port, address, WRONG)
            with lock:
                attack[code] += 1

    began = time.monotonic()
    threads = [threading.Thread(target=attacker, args=(a,), daemon=True) for a in addresses]
    for t in threads:
        t.start()
    other, colleague, fresh = [], [], []
    # Another network's machine signs in every 2 s for the minute.
    other_thread = threading.Thread(target=lambda: other.extend(every(2, 30, began + 10, lambda i: login(port, "192.168.78.5", RIGHT))))
    # A colleague of the device's /24, every 2 s over the minute.
    colleague_thread = threading.Thread(target=lambda: colleague.extend(
        every(2, 30, began + 10, lambda i: (login(port, "192.168.77.150", RIGHT), round(time.monotonic() - began, 1)))))
    other_thread.start()
    colleague_thread.start()
    # After 60 s of the attack, a colleague that has not tried: three tries over 10 s.
    for i in range(3):
        time.sleep(max(0.0, began + 60 + 5 * i - time.monotonic()))
        fresh.append((login(port, "192.168.77.200", RIGHT, retry_after=True), round(time.monotonic() - began, 1)))
        if fresh[-1][0] == "200":
            break
    time.sleep(max(0.0, began + 70 - time.monotonic()))
    stop.set()
    other_thread.join()
    colleague_thread.join()
    for t in threads:
        t.join()
    print(f"device: 41 addresses of 192.168.77.0/24 for 70 s: {sum(attack.values())} wrong tries ({codes(attack.elements())})")
    print(f"  colleague 192.168.77.150, every 2 s from 10 s: {codes(c for c, _ in colleague)};"
          f" first in at {next((t for c, t in colleague if c == '200'), None)} s")
    print(f"  colleague 192.168.77.200 from 60 s, not tried before: {', '.join(f'{c} at {t} s' for c, t in fresh)}")
    print(f"  another network's machine, every 2 s: {codes(other)}")


def flood(port):
    networks = [f"10.{100 + i // 256}.{i % 256}.20" for i in range(16_500)]
    sent = Counter()
    lock = threading.Lock()
    next_index = iter(range(4 * len(networks)))
    index_lock = threading.Lock()

    def flooder():
        while True:
            with index_lock:
                i = next(next_index, None)
            if i is None:
                return
            code = login(port, networks[i % len(networks)], WRONG, wait=False, timeout=10)
            with lock:
                sent[code] += 1

    began = time.monotonic()
    threads = [threading.Thread(target=flooder, daemon=True) for _ in range(256)]
    for t in threads:
        t.start()
    # The right password from a new network, in a process of its own.
    probe = subprocess.Popen([sys.executable, __file__, "probe", str(port)], stdout=subprocess.PIPE, text=True)
    for t in threads:
        t.join()
    took = time.monotonic() - began
    probes = probe.communicate()[0]
    print(f"flood: 16,500 /24s, 4 passes of 256 senders not waiting: {sum(sent.values())} tries in {took:.0f} s ({codes(sent.elements())})")
    print(f"  the right password from 192.168.5.0/24, every 2 s from the 10th second until it is in: {probes.strip()}")


def probe(port):
    began = time.monotonic()
    time.sleep(10)
    tries = []
    while len(tries) < 60:
        start = time.monotonic()
        code = login(port, "192.168.5.20", RIGHT)
        tries.append(f"{code} at {start - began:.1f} s in {time.monotonic() - start:.2f} s")
        if code == "200":
            break
        time.sleep(max(0.0, start + 2 - time.monotonic()))
    print(f"{len(tries)} tries: " + ", ".join(tries))


if __name__ == "__main__":
    kind, port = sys.argv[1], int(sys.argv[2])
    {"device": device, "flood": flood, "probe": probe}[kind](port)
    sys.stdout.flush()
    os._exit(0)
