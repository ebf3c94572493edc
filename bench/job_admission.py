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


def call(method, path, key=None, body=None, source=None, receipt=None):
    # One request on a connection of its own, from `source` when given: status, fields, body.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120,
                                            source_address=(source, 0) if source else None)
    headers = {"Content-Type": "application/json"}
    if key:
        headers["Authorization"] = "Bearer " + key
    if receipt:
        headers["X-Job-Receipt"] = receipt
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


def tally_ranges(counter):
    # As tally, with the Retry-After values of one answer as their range.
    merged, ranges = collections.Counter(), {}
    for answer, count in counter.items():
        head, _, after = answer.partition(" (Retry-After ")
        merged[head] += count
        if after:
            low, high = ranges.get(head, (10**9, 0))
            value = int(after.rstrip(")"))
            ranges[head] = (min(low, value), max(high, value))
    return ", ".join(f"{n} x {k}" + (f" (Retry-After {ranges[k][0]}-{ranges[k][1]} s)" if k in ranges else "")
                     for k, n in sorted(merged.items(), key=lambda item: -item[1])) or "none"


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


def chats_until(keys, body, end):
    # Each key posts `body` again as soon as it is answered, until `end`: the threads, and what they were answered.
    lock = threading.Lock()
    answers = collections.Counter()

    def chats(key):
        while time.monotonic() < end:
            try:
                status, fields, text = call("POST", "/v1/chat/completions", key, body)
                kind = answer_kind(status, fields, text)
            except OSError as error:
                kind = type(error).__name__
            with lock:
                answers[kind] += 1

    threads = [threading.Thread(target=chats, args=(key,)) for key in keys]
    for thread in threads:
        thread.start()
    return threads, answers


def large_beside_small():
    smalls = [new_key(f"small-{i}") for i in range(40)]
    large_key = new_key("large")
    padding = lambda megabytes: "a" * (megabytes * 1_000_000 - 80)
    small_body, large_body = chat_body(padding(2)), chat_body(padding(8))
    end = time.monotonic() + 60
    threads, answers = chats_until(smalls, small_body, end)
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


BACKGROUND = json.dumps({"priority": "background", "request": {"model": "m1", "messages": [{"role": "user", "content": "hi"}]}})


def leave_unread(owner, seconds, source=None):
    # Background jobs of one owner, never fetched, for `seconds`: what it was answered.
    answers = collections.Counter()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, fields, text = call("POST", "/api/v1/jobs", owner, BACKGROUND, source=source)
        answers[answer_kind(status, fields, text)] += 1
        if status != 202:
            time.sleep(min(pause_after(fields, 0.5), 0.5))
    return answers


def as_another_account(work):
    # Runs `work` in a child process of the account nobody; its printed tally comes back.
    import os
    import pwd
    # What the child needs of the library, loaded while it can still be read.
    "127.0.0.1".encode("idna")
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read)
        nobody = pwd.getpwnam("nobody")
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)
        os.write(write, work().encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    os.waitpid(child, 0)
    return text


def next_callers(seconds):
    # A fifth key's chats and keyless chats from 127.0.0.1, one after another.
    fifth = new_key("fifth")
    keyed, local = collections.Counter(), collections.Counter()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, fields, text = call("POST", "/v1/chat/completions", fifth, chat_body())
        keyed[answer_kind(status, fields, text)] += 1
        status, fields, text = call("POST", "/v1/chat/completions", None, chat_body(), source="127.0.0.1")
        local[answer_kind(status, fields, text)] += 1
    print(f"  a fifth key's chats: {tally_ranges(keyed)}")
    print(f"  keyless chats from 127.0.0.1: {tally_ranges(local)}")


def unread_owners():
    keys = [new_key(f"unread-{i}") for i in range(4)]
    results = [None] * 4

    def owner(index):
        results[index] = leave_unread(keys[index], 30)

    threads = [threading.Thread(target=owner, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(f"unread-owners: four keys leaving background results unread for 30 s: "
          f"{tally_ranges(sum(results, collections.Counter()))}")
    next_callers(10)


def unread_keyless():
    def owners():
        results = [None] * 4

        def owner(index):
            results[index] = leave_unread(None, 30, source=f"127.0.7.{index + 1}")

        threads = [threading.Thread(target=owner, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return tally_ranges(sum(results, collections.Counter()))

    print(f"unread-keyless: one program of the account nobody on 127.0.7.1-4 leaving background results unread "
          f"for 30 s: {as_another_account(owners)}")
    next_callers(10)


def accepted_kept():
    keys = [new_key(f"owner-{i}") for i in range(4)]
    lock = threading.Lock()
    submitted, read_back = collections.Counter(), collections.Counter()
    accepted = [[] for _ in range(4)]
    end = time.monotonic() + 40

    def owner(index):
        while time.monotonic() < end:
            status, fields, text = call("POST", "/api/v1/jobs", keys[index], BACKGROUND)
            with lock:
                submitted[answer_kind(status, fields, text)] += 1
            if status == 202:
                job = json.loads(text)
                accepted[index].append((job["id"], job["receipt"]))
            else:
                time.sleep(min(pause_after(fields, 0.2), 0.2))

    threads = [threading.Thread(target=owner, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, jobs in enumerate(accepted):
        for job_id, receipt in jobs:
            for _ in range(600):
                status, _, text = call("GET", f"/api/v1/jobs/{job_id}", keys[index], receipt=receipt)
                if status != 200:
                    read_back[f"{status}"] += 1
                    break
                record = json.loads(text)["job"]
                if record["status"] in ("queued", "loading", "running"):
                    time.sleep(0.1)
                    continue
                state = record.get("error") or record.get("result_unavailable") or "with its result"
                read_back[f"{record['status']} {state}"] += 1
                break
    print(f"accepted-kept: four keys' background jobs for 40 s: {tally_ranges(submitted)}")
    print(f"  read back by their owners: {tally(read_back)}")


def turns_then_large():
    padding = lambda megabytes: "a" * (megabytes * 1_000_000 - 80)
    takers = [new_key(f"taker-{i}") for i in range(64)]
    smalls = [new_key(f"small-{i}") for i in range(40)]
    large_key = new_key("large")
    small_body, large_body = chat_body(padding(2)), chat_body(padding(6))
    end = time.monotonic() + 65
    threads, answers = chats_until(smalls, small_body, end)
    time.sleep(3)
    once = collections.Counter()
    for key in takers:
        status, fields, text = call("POST", "/v1/chat/completions", key, large_body)
        once[answer_kind(status, fields, text)] += 1
    began = time.monotonic()
    tries = collections.Counter()
    answered = None
    while time.monotonic() < began + 60:
        status, fields, text = call("POST", "/v1/chat/completions", large_key, large_body)
        tries[answer_kind(status, fields, text)] += 1
        if status == 200:
            answered = time.monotonic() - began
            break
        time.sleep(min(pause_after(fields, 1.0), 1.0))
    for thread in threads:
        thread.join()
    print(f"turns-then-large: 64 keys' 6 MB chats once each, beside 40 keys' 2 MB chats: {tally_ranges(once)}")
    print(f"  the 40 keys' chats: {tally_ranges(answers)}")
    outcome = f"answered {answered:.1f} s in" if answered is not None else "never answered in 60 s"
    print(f"  another key's 6 MB chat after them, {outcome}: {tally_ranges(tries)}")


{"unread-results": unread_results, "small-budget": small_budget, "large-beside-small": large_beside_small,
 "unread-owners": unread_owners, "unread-keyless": unread_keyless, "accepted-kept": accepted_kept,
 "turns-then-large": turns_then_large}[kind]()
