#!/usr/bin/python3
"""Reference strength estimates for the differential test, from Debian's python3-zxcvbn.

Reads one password per line: the hex of its UTF-8 bytes, then for each user input a tab and
the hex of its bytes. Writes one line per password: the score, a tab, the warning (empty when
there is none), a tab and the suggestions separated by U+001F.
"""
import multiprocessing
import sys

from zxcvbn import zxcvbn

# Long passwords take the reference seconds each; the machine is shared, so a few workers.
WORKERS = 4


def estimate(line):
    fields = line.split("\t")
    password = bytes.fromhex(fields[0]).decode("utf-8")
    inputs = [bytes.fromhex(f).decode("utf-8") for f in fields[1:]]
    result = zxcvbn(password, user_inputs=inputs)
    feedback = result["feedback"]
    return "%d\t%s\t%s" % (result["score"], feedback["warning"],
                            "\x1f".join(feedback["suggestions"]))


def main():
    lines = sys.stdin.read().splitlines()
    with multiprocessing.Pool(min(WORKERS, multiprocessing.cpu_count())) as pool:
        out = pool.map(estimate, lines, chunksize=1)
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
