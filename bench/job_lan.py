#!/usr/bin/env python3
# The driver of job_lan.sh, run inside its network namespace: every client
# binds the address of the LAN machine it plays.
#
#   job_lan.py ADDRESSES PORT SECONDS
#
# One keyless device on ADDRESSES addresses of 192.168.77.0/24 submits
# background jobs round robin, never reading their answers, again at once
# after each admission and 50 ms after each refusal. After 10 s, for
# SECONDS: a colleague on 192.168.77.250 chats once a second, each chat
# again once a refusal's Retry-After has passed, until it is answered (10
# tries at most); a machine of another network and a key on the server's
# own loopback chat once a second each.
import collections
import http.client
import json
import sys
import threading
import time

SERVER = "10.77.0.1"
addresses, port, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
CHAT = json.dumps({"model": "m1", "messages": [{"role": "user", "content": "hi"}]})
BACKGROUND = json.dumps({"priority": "background", "request": json.loads(CHAT)})


def call(source, method, path, body=None, key=None, read=True):
    # One request on a connection of its own from `source`: status, fields, body.
    host = "127.0.0.1" if source == "127.0.0.1" else SERVER
    connection = http.client.HTTPConnection(host, port, timeout=120, source_address=(source, 0))
    headers = {"Content-Type": "application/json", "Host": f"{host}:{port}"}
    if key:
        headers["Authorization"] = "Bearer " + key
    try:
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        text = answer.read() if read or answer.status != 202 else b""
        return answer.status, {name.lower(): value for name, value in answer.getheaders()}, text
    except OSError as failure:
        return 0, {}, str(failure).encode()
    finally:
        connection.close()


def kind(status, fields, text):
    try:
        code = json.loads(text)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        code = ""
    told = f" (Retry-After {fields['retry-after']})" if "retry-after" in fields else ""
    return f"{status} {code}".strip() + told


def tally(counter):
    return ", ".join(f"{n} x {k}" for k, n in sorted(counter.items(), key=lambda item: -item[1])) or "none"


def main():
    done = threading.Event()
    device = collections.Counter()

    def submit_round_robin():
        sources = [f"192.168.77.{host}" for host in range(1, addresses + 1)]
        next_source = 0
        while not done.is_set():
            answer = call(sources[next_source % addresses], "POST", "/api/v1/jobs", BACKGROUND)
            next_source += 1
            device[kind(*answer).partition(" (")[0]] += 1
            if answer[0] != 202:
                time.sleep(0.05)

    status, _, text = call("127.0.0.1", "POST", "/api/v1/clients",
                           json.dumps({"name": "beside", "scopes": ["inference"]}))
    assert status == 200, text
    key = json.loads(text)["key"]
    attacker = threading.Thread(target=submit_round_robin)
    attacker.start()
    time.sleep(10)
    began = time.monotonic()
    beside = {"another network": collections.Counter(), "a key": collections.Counter()}

    def chat_each_second(label, source, key=None):
        for second in range(seconds):
            time.sleep(max(0.0, began + second - time.monotonic()))
            beside[label][kind(*call(source, "POST", "/v1/chat/completions", CHAT, key))] += 1

    others = [threading.Thread(target=chat_each_second, args=("another network", "192.168.80.5")),
              threading.Thread(target=chat_each_second, args=("a key", "127.0.0.1", key))]
    for thread in others:
        thread.start()
    tries, refusals, waits = collections.Counter(), collections.Counter(), []
    while time.monotonic() - began < seconds:
        asked = time.monotonic()
        for attempt in range(1, 11):
            status, fields, text = call("192.168.77.250", "POST", "/v1/chat/completions", CHAT)
            if status == 200:
                tries[attempt] += 1
                break
            refusals[kind(status, fields, text)] += 1
            try:
                time.sleep(float(fields["retry-after"]))
            except (KeyError, ValueError):
                time.sleep(1)
        else:
            tries["none in 10"] += 1
        waits.append(time.monotonic() - asked)
        time.sleep(max(0.0, asked + 1 - time.monotonic()))
    for thread in others:
        thread.join()
    done.set()
    attacker.join()
    waits.sort()
    within = sum(n for attempt, n in tries.items() if attempt != "none in 10" and attempt <= 3)
    print(f"device on {addresses} addresses of 192.168.77.0/24, background jobs round robin, their answers unread: "
          f"{tally(device)}")
    print(f"  the colleague, waiting as told: {sum(tries.values())} chats, {within} admitted within 3 tries; tries "
          f"{tally(collections.Counter({f'{k} tries' if k != 'none in 10' else k: n for k, n in tries.items()}))}; "
          f"refused {tally(refusals)}; waited a median {waits[len(waits) // 2]:.1f} s, at most {waits[-1]:.1f} s")
    for label, answers in beside.items():
        print(f"  {label}'s chat each second: {tally(answers)}")


main()
