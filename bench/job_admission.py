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


def call(method, path, key=None, body=None, source=None, receipt=None, extra=None):
    # One request on a connection of its own, from `source` when given: status, fields, body.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120,
                                            source_address=(source, 0) if source else None)
    headers = {"Content-Type": "application/json"}
    if key:
        headers["Authorization"] = "Bearer " + key
    if receipt:
        headers["X-Job-Receipt"] = receipt
    headers.update(extra or {})
    connection.request(method, path, body=body, headers=headers)
    answer = connection.getresponse()
    text = answer.read()
    connection.close()
    return answer.status, {name.lower(): value for name, value in answer.getheaders()}, text


def new_client(name):
    # A new client key: its id and its text.
    status, _, text = call("POST", "/api/v1/clients", body=json.dumps({"name": name, "scopes": ["inference"]}))
    assert status == 200, text
    made = json.loads(text)
    return made["id"], made["key"]


def new_key(name):
    return new_client(name)[1]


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


def large_beside_smalls(seconds):
    # 40 keys' 2 MB chats, each again at once, for `seconds`, and another key with a 6 MB chat to send:
    # the key, the body, and the smalls' threads and answers, three seconds in.
    padding = lambda megabytes: "a" * (megabytes * 1_000_000 - 80)
    smalls = [new_key(f"small-{i}") for i in range(40)]
    large_key = new_key("large")
    small_body, large_body = chat_body(padding(2)), chat_body(padding(6))
    threads, answers = chats_until(smalls, small_body, time.monotonic() + seconds)
    time.sleep(3)
    return large_key, large_body, threads, answers


def turns_then_large():
    takers = [new_key(f"taker-{i}") for i in range(64)]
    large_key, large_body, threads, answers = large_beside_smalls(65)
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


# ---------------------------------------------------------------- an order, not a threshold

def follow(job, receipt, key=None, extra=None):
    # An event stream held open on the job: the connection and its status.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    headers = {"X-Job-Receipt": receipt}
    if key:
        headers["Authorization"] = "Bearer " + key
    headers.update(extra or {})
    connection.request("GET", f"/api/v1/jobs/{job}/events", headers=headers)
    return connection, connection.getresponse()


def ended(accepted, key=None, extra=None):
    # How an accepted job ended, as its event stream tells (which is no read of its answer).
    connection, answer = follow(accepted["id"], accepted["receipt"], key, extra)
    status, last = answer.status, "unended"
    if status == 200:
        text = b""
        while b"event: end" not in text:
            piece = answer.read1(65536)
            if not piece:
                break
            text += piece
        states = [line for line in text.decode().split("\n") if line.startswith("data: {") and '"status"' in line]
        if states:
            last = json.loads(states[-1][6:])["status"]
    connection.close()
    return last


class HealthProbe:
    # GET /health every 20 ms on a connection of its own, beside the load, from a process of its own (so that
    # the driver may fork callers of other accounts): its latencies.
    def __init__(self):
        import os
        self.read, write = os.pipe()
        self.stop_read, self.stop_write = os.pipe()
        self.child = os.fork()
        if self.child == 0:
            os.close(self.read)
            os.close(self.stop_write)
            latencies, failures = [], 0
            import select
            while not select.select([self.stop_read], [], [], 0.02)[0]:
                began = time.monotonic()
                try:
                    status, _, _ = call("GET", "/health")
                    failures += status != 200
                except OSError:
                    failures += 1
                latencies.append(time.monotonic() - began)
            os.write(write, json.dumps([latencies, failures]).encode())
            os._exit(0)
        os.close(write)
        os.close(self.stop_read)

    def report(self):
        import os
        os.close(self.stop_write)
        with os.fdopen(self.read) as pipe:
            latencies, failures = json.loads(pipe.read())
        os.waitpid(self.child, 0)
        ordered = sorted(latencies)
        p99 = ordered[int(len(ordered) * 0.99)] * 1000 if ordered else 0
        return f"/health p99 {p99:.1f} ms over {len(ordered)} probes, {failures} failed"


def submit_and_end(key, source=None, extra=None, read=False):
    # One background job: what it was answered, and how it ended (read back by its owner with `read`).
    status, fields, text = call("POST", "/api/v1/jobs", key, BACKGROUND, source=source, extra=extra)
    if status != 202:
        return answer_kind(status, fields, text), None
    accepted = json.loads(text)
    how = ended(accepted, key, extra)
    if read:
        status, _, text = call("GET", f"/api/v1/jobs/{accepted['id']}", key, receipt=accepted["receipt"], extra=extra)
        how = json.loads(text)["job"]["status"] if status == 200 else f"{status}"
    return "202", how


def fill_unread(callers):
    # Each caller (a key, or a function that sends for one) leaves one or two answers unread; then they top
    # the room up, one after another, until an answer finds no room.
    left = collections.Counter()
    rounds = [callers, callers[1::2]]
    for round_callers in rounds:
        for caller in round_callers:
            answered, how = caller()
            left[answered] += 1
            if how:
                left[how] += 1
    for caller in callers * 2:
        answered, how = caller()
        left[answered] += 1
        if how:
            left[how] += 1
        if how and how != "completed":
            break
    return left


def newcomer_served(probe_label):
    # A newcomer's 20 chats, five keyless chats from 127.0.0.1, and three background jobs of the newcomer.
    newcomer = new_key("newcomer")
    chats, keyless, jobs = collections.Counter(), collections.Counter(), collections.Counter()
    for _ in range(20):
        status, fields, text = call("POST", "/v1/chat/completions", newcomer, chat_body())
        chats[answer_kind(status, fields, text)] += 1
    for _ in range(5):
        status, fields, text = call("POST", "/v1/chat/completions", None, chat_body(), source="127.0.0.1")
        keyless[answer_kind(status, fields, text)] += 1
    for _ in range(3):
        answered, how = submit_and_end(newcomer, read=True)
        jobs[how or answered] += 1
    print(f"  the newcomer's 20 chats: {tally(chats)}; keyless chats from 127.0.0.1: {tally(keyless)}; "
          f"its background jobs: {tally(jobs)}; {probe_label}")


def many_keys(count):
    probe = HealthProbe()
    keys = [new_key(f"unread-{i}") for i in range(count)]
    left = fill_unread([lambda key=key: submit_and_end(key) for key in keys])
    print(f"many-keys-{count}: {count} keys leaving answers of 1 MB unread: {tally(left)}")
    newcomer_served(probe.report())


def local_accounts(count):
    # Keyless programs of `count` accounts of their own (uids 30000 on), each request from a child of that uid.
    import os

    def as_account(uid):
        def send():
            read, write = os.pipe()
            child = os.fork()
            if child == 0:
                os.close(read)
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
                answered, how = submit_and_end(None)
                os.write(write, json.dumps([answered, how]).encode())
                os._exit(0)
            os.close(write)
            with os.fdopen(read) as pipe:
                answered, how = json.loads(pipe.read() or '["none", null]')
            os.waitpid(child, 0)
            return answered, how
        return send

    # What the children need of the library, loaded while it can still be read.
    "127.0.0.1".encode("idna")
    probe = HealthProbe()
    left = fill_unread([as_account(30000 + i) for i in range(count)])
    print(f"local-accounts-{count}: {count} local accounts' keyless programs leaving answers of 1 MB unread: {tally(left)}")
    newcomer_served(probe.report())


def restart_submit():
    owner = new_key("owner")
    accepted = []
    while len(accepted) < 150:
        status, fields, text = call("POST", "/api/v1/jobs", owner, BACKGROUND)
        if status == 202:
            accepted.append(json.loads(text))
        else:
            time.sleep(0.01)
    ended(accepted[-1], owner)
    with open(sys.argv[3], "w") as file:
        json.dump({"owner": owner, "jobs": accepted}, file)
    print(f"restart-kept: one key's 150 background jobs accepted and left unread")


def restart_read():
    with open(sys.argv[3]) as file:
        kept = json.load(file)
    other = new_key("new-work")
    work = collections.Counter()
    for _ in range(8):
        answered, how = submit_and_end(other)
        work[how or answered] += 1
    read_back = collections.Counter()
    for job in kept["jobs"]:
        status, _, text = call("GET", f"/api/v1/jobs/{job['id']}", kept["owner"], receipt=job["receipt"])
        read_back[json.loads(text)["job"]["status"] if status == 200 else f"{status}"] += 1
    print(f"  after a SIGTERM restart and a kill -9 restart, another key's new work of 1 MB answers: {tally(work)}")
    print(f"  the 150 read back by their owner: {tally(read_back)}")


PROXY = {"Host": "proxy.test", "X-Forwarded-Proto": "https"}


def forged(member):
    return dict(PROXY, **{"X-Forwarded-For": f"10.1.{member // 256}.{member % 256}"})


def proxy_streams():
    jobs = []
    for _ in range(8):
        status, _, text = call("POST", "/api/v1/jobs", None, BACKGROUND, extra=forged(0))
        assert status == 202, text
        jobs.append(json.loads(text))
    held, refused = [], collections.Counter()
    for member in range(1, 1001):
        job = jobs[member % len(jobs)]
        connection, answer = follow(job["id"], job["receipt"], extra=forged(member))
        if answer.status == 200:
            held.append((connection, answer))
        else:
            refused[f"{answer.status}"] += 1
            connection.close()

    def other():
        status, _, text = call("POST", "/api/v1/jobs", None, BACKGROUND)
        if status != 202:
            return f"submitted {status}"
        job = json.loads(text)
        _, answer = follow(job["id"], job["receipt"])
        return f"stream {answer.status}"

    print(f"proxy-streams: one account's 1,000 forged clients behind the trusted proxy following its 8 jobs: "
          f"{len(held)} streams held, refused {tally(refused)}; another account's program: {as_another_account(other)}")


def proxy_records():
    submitted = collections.Counter()
    member = 0
    began = time.monotonic()
    while time.monotonic() < began + 600:
        status, fields, text = call("POST", "/api/v1/jobs", None, BACKGROUND, extra=forged(member))
        submitted[answer_kind(status, fields, text).partition(" (")[0]] += 1
        member = (member + 1) % 60000
        if status == 429 and "retry-after" in fields:
            break
        if status != 202:
            time.sleep(0.01)

    def other():
        status, fields, text = call("POST", "/api/v1/jobs", None, BACKGROUND)
        return answer_kind(status, fields, text)

    print(f"proxy-records: one account's forged clients behind the trusted proxy leaving records unread, a new "
          f"client each time: {tally(submitted)} in {time.monotonic() - began:.0f} s; another account's program: "
          f"{as_another_account(other)}")


def followers_128():
    keys = [new_key(f"follower-{i}") for i in range(130)]
    status, _, text = call("POST", "/api/v1/jobs", keys[0], BACKGROUND)
    followed = json.loads(text)
    held, answers = [], collections.Counter()
    for key in keys[1:129]:
        connection, answer = follow(followed["id"], followed["receipt"], key)
        answers[f"{answer.status}"] += 1
        # Both kept: the answer holds the connection's socket.
        held.append((connection, answer))
    status, _, text = call("POST", "/api/v1/jobs", keys[129], BACKGROUND)
    own = json.loads(text)
    other = follow(own["id"], own["receipt"], keys[129])[1]
    owner = follow(followed["id"], followed["receipt"], keys[0])[1]
    print(f"followers-128: 128 keys following one key's job: {tally(answers)}; another key's stream on its own job: "
          f"{other.status}; the followed job's owner: {owner.status}")


def turns_5000():
    import os
    "127.0.0.1".encode("idna")
    large_key, large_body, threads, answers = large_beside_smalls(125)
    tries, answered = collections.Counter(), [None]
    began = time.monotonic()

    def large():
        while time.monotonic() < began + 120 and answered[0] is None:
            status, fields, text = call("POST", "/v1/chat/completions", large_key, large_body)
            tries[answer_kind(status, fields, text)] += 1
            if status == 200:
                answered[0] = time.monotonic() - began
                return
            time.sleep(min(pause_after(fields, 1.0), 1.0))

    large_thread = threading.Thread(target=large)
    large_thread.start()
    time.sleep(1)
    # 5,000 other owners, each a program of an account of its own, ask once.
    owners = collections.Counter()
    read, write = os.pipe()
    children = []
    for batch in range(50):
        child = os.fork()
        if child == 0:
            os.close(read)
            counted = collections.Counter()
            for i in range(100):
                grandchild_read, grandchild_write = os.pipe()
                grandchild = os.fork()
                if grandchild == 0:
                    uid = 40000 + batch * 100 + i
                    os.setgroups([])
                    os.setgid(uid)
                    os.setuid(uid)
                    status, fields, text = call("POST", "/v1/chat/completions", None, chat_body())
                    os.write(grandchild_write, answer_kind(status, fields, text).partition(" (")[0].encode())
                    os._exit(0)
                os.close(grandchild_write)
                with os.fdopen(grandchild_read) as pipe:
                    counted[pipe.read()] += 1
                os.waitpid(grandchild, 0)
            os.write(write, (json.dumps(counted) + "\n").encode())
            os._exit(0)
        children.append(child)
    os.close(write)
    with os.fdopen(read) as pipe:
        for line in pipe:
            owners.update(json.loads(line))
    for child in children:
        os.waitpid(child, 0)
    large_thread.join()
    for thread in threads:
        thread.join()
    outcome = f"answered {answered[0]:.1f} s in" if answered[0] is not None else "never answered in 120 s"
    print(f"turns-5000: beside 40 keys' 2 MB chats, another key's 6 MB chat, then 5,000 local accounts' chats once "
          f"each: {tally(owners)}")
    print(f"  the 6 MB chat, {outcome}: {tally_ranges(tries)}")


def new_key_per_second():
    reader = new_key("reader")
    keys = [new_key(f"churn-{i}") for i in range(120)]
    left, chats, jobs = collections.Counter(), collections.Counter(), collections.Counter()
    lock = threading.Lock()

    def churn(key):
        for _ in range(40):
            answered, how = submit_and_end(key)
            with lock:
                left[answered.partition(" (")[0]] += 1
                if how:
                    left[how] += 1
            if answered != "202" or how != "completed":
                return

    threads = []
    began = time.monotonic()
    for second, key in enumerate(keys):
        thread = threading.Thread(target=churn, args=(key,))
        thread.start()
        threads.append(thread)
        status, fields, text = call("POST", "/v1/chat/completions", reader, chat_body())
        chats[answer_kind(status, fields, text)] += 1
        answered, how = submit_and_end(reader, read=True)
        jobs[how or answered] += 1
        time.sleep(max(0.0, began + second + 1 - time.monotonic()))
    for thread in threads:
        thread.join()
    print(f"new-key-per-second: a new key every second for 2 minutes, each leaving answers of 1 MB unread until "
          f"refused or an answer of its own finds no room: {tally(left)}")
    print(f"  another key's chat and background job each second: chats {tally(chats)}; jobs {tally(jobs)}")


def as_told(ask, admitted, most=10, longest=60):
    # Asks until answered `admitted`, each time again once its Retry-After has passed: the tries, and the
    # refusals met. A Retry-After past `longest` seconds is given up on, as a client gives up on it.
    refusals = []
    for tries in range(1, most + 1):
        status, fields, text = ask()
        if status == admitted:
            return tries, refusals
        refusals.append(answer_kind(status, fields, text))
        pause = pause_after(fields, 1.0)
        if pause > longest:
            break
        time.sleep(pause)
    return None, refusals


def victim_chat(key):
    # A chat, its answer read.
    return call("POST", "/v1/chat/completions", key, chat_body())


def victim_job(key):
    # A background job, followed to its end and read back by its owner, which so leaves nothing unread.
    status, fields, text = call("POST", "/api/v1/jobs", key, BACKGROUND)
    if status == 202:
        accepted = json.loads(text)
        ended(accepted, key)
        call("GET", f"/api/v1/jobs/{accepted['id']}", key)
    return status, fields, text


def churning_keys(seconds, revoking):
    # A new key every second, each submitting background jobs whose answers of 1 MB it never reads, again at
    # once after every answer; with `revoking`, each revoked a second after its first refusal. Beside them
    # another key's chat and background job each second, each again after a refusal's Retry-After.
    victim = new_key("victim")
    clients = [new_client(f"churn-{i}") for i in range(seconds)]
    attacked, lock, done = collections.Counter(), threading.Lock(), threading.Event()
    recent = collections.Counter()
    began = time.monotonic()

    def churn(client_id, key):
        refused_at = None
        while not done.is_set():
            if revoking and refused_at is not None and time.monotonic() - refused_at >= 1:
                call("DELETE", f"/api/v1/clients/{client_id}", body="{}")
                refused_at = float("inf")
            status, fields, text = call("POST", "/api/v1/jobs", key, BACKGROUND)
            kind = answer_kind(status, fields, text).partition(" (")[0]
            with lock:
                attacked[kind] += 1
                if time.monotonic() - began >= seconds - 20:
                    recent[kind] += 1
            if status == 401:
                return
            if status != 202 and refused_at is None:
                refused_at = time.monotonic()

    threads = []

    def spawn():
        for second, (client_id, key) in enumerate(clients):
            thread = threading.Thread(target=churn, args=(client_id, key))
            thread.start()
            threads.append(thread)
            time.sleep(max(0.0, began + second + 1 - time.monotonic()))

    spawner = threading.Thread(target=spawn)
    spawner.start()
    chats, jobs = collections.Counter(), collections.Counter()
    worst, waits = [], []
    while spawner.is_alive():
        for label, ask, counted in (("chat", victim_chat, chats), ("job", victim_job, jobs)):
            asked = time.monotonic()
            tries, refusals = as_told(lambda ask=ask: ask(victim), 202 if label == "job" else 200)
            waits.append(time.monotonic() - asked)
            counted[tries] += 1
            if tries is None or tries > 3:
                worst.append((label, round(asked - began), refusals))
        time.sleep(1)
    spawner.join()
    done.set()
    for thread in threads:
        thread.join()
    status, _, text = call("GET", "/api/v1/jobs")
    active = json.loads(text)["counts"]["active"] if status == 200 else "?"
    label = "each revoked a second after its first refusal" if revoking else "asking again at once"
    print(f"churning-keys{'-revoked' if revoking else ''}: a new key each second for {seconds} s, leaving answers of "
          f"1 MB unread, {label}: {tally(attacked)}; in the last 20 s {tally(recent)}; {active} jobs active at the end")
    waits.sort()
    print(f"  another key, waiting as told, admitted after tries: chats {tally(chats)}; background jobs {tally(jobs)}; "
          f"waited a median {waits[len(waits) // 2]:.1f} s, at most {waits[-1]:.1f} s"
          + (f"; past 3 tries: {worst[:5]}" if worst else ""))


def new_keys_filling_places(per_second, seconds):
    # Each second `per_second` new keys each fill the places the queue grants
    # them with background jobs, never reading one; beside them another key
    # chats, again after each refusal's Retry-After.
    reader = new_key("reader")
    keys = [new_key(f"newcomer-{i}") for i in range(per_second * seconds)]
    placed, chats, waits = collections.Counter(), collections.Counter(), []
    lock = threading.Lock()
    done = threading.Event()

    def fill(key):
        for _ in range(17):
            status, fields, text = call("POST", "/api/v1/jobs", key, BACKGROUND)
            with lock:
                placed[answer_kind(status, fields, text).partition(" (")[0]] += 1
            if status != 202:
                return

    def chatter():
        while not done.is_set():
            asked = time.monotonic()
            while True:
                status, fields, text = call("POST", "/v1/chat/completions", reader, chat_body())
                with lock:
                    chats[answer_kind(status, fields, text)] += 1
                if status == 200 or done.is_set():
                    break
                time.sleep(pause_after(fields, 1.0))
            waits.append(time.monotonic() - asked)
            time.sleep(max(0.0, asked + 1 - time.monotonic()))

    chatting = threading.Thread(target=chatter)
    chatting.start()
    threads, began = [], time.monotonic()
    for second in range(seconds):
        for key in keys[second * per_second:(second + 1) * per_second]:
            thread = threading.Thread(target=fill, args=(key,))
            thread.start()
            threads.append(thread)
        time.sleep(max(0.0, began + second + 1 - time.monotonic()))
    for thread in threads:
        thread.join()
    done.set()
    chatting.join()
    waits.sort()
    print(f"new-keys-{per_second}-per-second: {per_second} new keys a second for {seconds} s, each filling the places "
          f"it is granted: {tally(placed)}")
    print(f"  another key's chats, each again after a refusal's Retry-After: {tally_ranges(chats)}; "
          f"{len(waits)} answered, waited median {waits[len(waits) // 2]:.2f} s, longest {waits[-1]:.2f} s")


{"unread-results": unread_results, "small-budget": small_budget, "large-beside-small": large_beside_small,
 "unread-owners": unread_owners, "unread-keyless": unread_keyless, "accepted-kept": accepted_kept,
 "turns-then-large": turns_then_large,
 "many-keys-52": lambda: many_keys(52), "many-keys-64": lambda: many_keys(64), "many-keys-500": lambda: many_keys(500),
 "local-accounts-64": lambda: local_accounts(64), "restart-submit": restart_submit, "restart-read": restart_read,
 "proxy-streams": proxy_streams, "proxy-records": proxy_records, "followers-128": followers_128,
 "turns-5000": turns_5000, "new-key-per-second": new_key_per_second,
 "new-keys-10-per-second": lambda: new_keys_filling_places(10, 60),
 "churning-keys": lambda: churning_keys(240, False), "churning-keys-revoked": lambda: churning_keys(240, True)}[kind]()
