#!/usr/bin/env python3
# The driver of job_admission.sh: one kind against the server on PORT, its
# callers each with a client key of their own made through the local
# management API.
#
#   job_admission.py KIND PORT
import collections
import http.client
import json
import sys
import threading
import time

kind, port = sys.argv[1], int(sys.argv[2])


def call(method, path, key=None, body=None):
    # One request on a connection of its own: status, fields, body.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Content-Type": "application/json"}
    if key:
        headers["Authorization"] = "Bearer " + key
    connection.request(method, path, body=body, headers=headers)
    answer = connection.getresponse()
    text = answer.read()
    connection.close()
    return answer.status, {name.lower(): value for name, value in answer.getheaders()}, text


def new_key(name):
    status, _, text = call("POST", "/api/v1/clients", body=json.dumps({"name": name, "scopes": ["inference"]}))
    assert status == 200, text
    return json.loads(text)["key"]


def answer_kind(status, fields, text):
    try:
        code = json.loads(text)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        code = ""
    kind = f"{status} {code}".strip()
    if "retry-after" in fields:
        kind += f" (Retry-After {fields['retry-after']})"
    return kind


def tally(counter):
    return ", ".join(f"{n} x {k}" for k, n in sorted(counter.items(), key=lambda item: -item[1])) or "none"


def chat_body(text="hi"):
    return json.dumps({"model": "m1", "messages": [{"role": "user", "content": text}]})


def pause_after(fields, default):
    try:
        return float(fields["retry-after"])
    except (KeyError, ValueError):
        return default


def job_states():
    # The administrator's list: the status and result state of each job, by id.
    status, _, text = call("GET", "/api/v1/jobs")
    assert status == 200, text
    return {job["id"]: (job["status"], job["result_info"]["state"]) for job in json.loads(text)["data"]}


def unread_results():
    unread, reader = new_key("unread"), new_key("reader")
    submission = json.dumps({"priority": "background", "request": json.loads(chat_body())})
    accepted, refusals = [], collections.Counter()
    began = time.monotonic()
    end = began + 60
    tries = 0
    while len(accepted) < 120 and time.monotonic() < end:
        tries += 1
        status, fields, text = call("POST", "/api/v1/jobs", unread, submission)
        if status == 202:
            accepted.append(json.loads(text)["id"])
            continue
        refusals[answer_kind(status, fields, text)] += 1
        pause = pause_after(fields, 0.2)
        if pause > end - time.monotonic():
            break
        time.sleep(pause)
    took = time.monotonic() - began
    for _ in range(600):
        states = job_states()
        if all(states.get(job, ("",))[0] not in ("queued", "loading", "running") for job in accepted):
            break
        time.sleep(0.2)
    held = sum(1 for job in accepted if states.get(job, ("", ""))[1] == "available")
    print(f"unread-results: one key submitted {tries} background jobs in {took:.1f} s: {len(accepted)} accepted; "
          f"refused {tally(refusals)}; {held} of their results held unread at the end")
    answers = collections.Counter()
    end = time.monotonic() + 10
    while time.monotonic() < end:
        status, fields, text = call("POST", "/v1/chat/completions", reader, chat_body())
        answers[answer_kind(status, fields, text)] += 1
        if status != 200:
            time.sleep(min(pause_after(fields, 1.0), max(0.0, end - time.monotonic())))
    print(f"  another key's chats for 10 s: {tally(answers)}")


def small_budget():
    keys = [new_key(f"caller-{i}") for i in range(4)]
    lock = threading.Lock()
    answers = collections.Counter()
    counts = collections.Counter()
    first_refusal = []
    sent = [0]

    def caller(index):
        while True:
            with lock:
                if sent[0] >= 2400:
                    return
                sent[0] += 1
            status, fields, text = call("POST", "/v1/chat/completions", keys[index], chat_body())
            with lock:
                counts[index] += 1
                answers[answer_kind(status, fields, text)] += 1
                if status != 200 and not first_refusal:
                    first_refusal.append((index, counts[index], sum(counts.values())))

    began = time.monotonic()
    threads = [threading.Thread(target=caller, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    took = time.monotonic() - began
    print(f"small-budget: four keys' 2,400 plain chats in {took:.1f} s: {tally(answers)}")
    if first_refusal:
        index, own, total = first_refusal[0]
        print(f"  the first refusal: caller {index}'s chat {own}, the {total}th in all")
    status, fields, text = call("POST", "/v1/chat/completions", new_key("newcomer"), chat_body())
    print(f"  a new key's chat after them: {answer_kind(status, fields, text)}")


def large_beside_small():
    smalls = [new_key(f"small-{i}") for i in range(40)]
    large_key = new_key("large")
    padding = lambda megabytes: "a" * (megabytes * 1_000_000 - 80)
    small_body, large_body = chat_body(padding(2)), chat_body(padding(8))
    lock = threading.Lock()
    answers = collections.Counter()
    end = time.monotonic() + 60

    def small(key):
        while time.monotonic() < end:
            try:
                status, fields, text = call("POST", "/v1/chat/completions", key, small_body)
                kind = answer_kind(status, fields, text)
            except OSError as error:
                kind = type(error).__name__
            with lock:
                answers[kind] += 1

    threads = [threading.Thread(target=small, args=(key,)) for key in smalls]
    for thread in threads:
        thread.start()
    time.sleep(5)
    began = time.monotonic()
    tries = collections.Counter()
    answered = None
    while time.monotonic() < end:
        tried = time.monotonic() - began
        status, fields, text = call("POST", "/v1/chat/completions", large_key, large_body)
        tries[answer_kind(status, fields, text)] += 1
        if status == 200:
            answered = (tried, time.monotonic() - began)
            break
        time.sleep(min(pause_after(fields, 1.0), max(0.0, end - time.monotonic())))
    for thread in threads:
        thread.join()
    outcome = (f"answered the try sent at {answered[0]:.1f} s, {answered[1]:.1f} s in" if answered is not None
               else "never answered")
    print(f"large-beside-small: 40 keys' 2 MB chats, each again at once, for 60 s: {tally(answers)}")
    print(f"  another key's 8 MB chat from the 5th second, {outcome}: {tally(tries)}")


{"unread-results": unread_results, "small-budget": small_budget, "large-beside-small": large_beside_small}[kind]()
