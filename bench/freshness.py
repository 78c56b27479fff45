#!/usr/bin/env python3
"""Whether a server answers with what a file holds right after it is saved.

Saves a file SAVES times, alternating the two ways editors save: in place
(the file opened, truncated and written) and renamed over (a new file
written beside it and renamed over it). Right after each save returns, one
request for the file goes out on a kept connection; an answer that is not
what was saved counts as stale. Every version has the same length, so that
a server that keeps the file's size cannot tell them apart by it.

    freshness.py --port P --file PATH --url /path [--saves 400]

Prints one line for bench/run.sh to read:
    saves <n> stale <n> in_place <n> renamed <n> failed <n>
(in_place and renamed: the stale answers of each kind of save).
"""

import argparse
import http.client
import os


def version(i, size):
    head = f"version {i} of this file\n"
    return (head + "x" * (size - len(head) - 1) + "\n").encode()


def save_in_place(path, data):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


def save_renamed_over(path, data):
    temporary = f"{path}.saving"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--saves", type=int, default=400)
    parser.add_argument("--size", type=int, default=1024)
    args = parser.parse_args()

    connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)

    def fetch():
        connection.request("GET", args.url)
        answer = connection.getresponse()
        return answer.status, answer.read()

    save_renamed_over(args.file, version(-1, args.size))
    # Asked for twice first, so that a server that caches after a second use
    # has it cached.
    fetch()
    fetch()
    stale = {"in_place": 0, "renamed": 0}
    failed = 0
    for i in range(args.saves):
        data = version(i, args.size)
        kind = "in_place" if i % 2 == 0 else "renamed"
        (save_in_place if kind == "in_place" else save_renamed_over)(args.file, data)
        status, body = fetch()
        if status != 200:
            failed += 1
        elif body != data:
            stale[kind] += 1
    total = stale["in_place"] + stale["renamed"]
    print(f"saves {args.saves} stale {total} in_place {stale['in_place']} renamed {stale['renamed']} failed {failed}")


if __name__ == "__main__":
    main()
