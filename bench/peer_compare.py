#!/usr/bin/python3
"""Kestrune's two pipelines against the peers, on three corpora.

Usage: peer_compare.py BUILD [--rounds N] [--corpus NAME ...] [--only-decrypt]

The corpora are made once and cached under BUILD/bench-corpora:
  tree    a copy of /usr/share/doc, /usr/include, /usr/share/locale and the smallest shared
          libraries of /usr/lib/x86_64-linux-gnu, up to about 1 GB, symbolic links removed
  tarball the first 1 GiB of `tar cf - /usr/lib`, one compressible file
  random  512 MiB from `openssl rand`
Each round runs every tool once on a corpus, one after the other, so that the machine's load
falls on all of them alike; the figures are medians over the rounds. Kestrune runs through
kestrune_bench_pipeline's job mode (the application's Argon2id parameters), which reports its
time and its own peak memory.

A peer is one entry of PEERS: its name, whether it compresses, and the shell commands that
encrypt the inputs into one file and decrypt that file into a folder.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PASSWORD = "banc d'essai du chiffrement 2024"
GB = 1_000_000_000
MIB = 1 << 20


def sh(command, **kwargs):
    subprocess.run(["bash", "-o", "pipefail", "-c", command], check=True, **kwargs)


def quote(path):
    return "'" + str(path).replace("'", "'\\''") + "'"


# ---- corpora ----

def remove_symlinks(root):
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            if path.is_symlink():
                path.unlink()


def tree_size(root):
    total = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            total += (Path(dirpath) / name).lstat().st_size
    return total


def make_tree(target):
    for source in ["/usr/share/doc", "/usr/include", "/usr/share/locale"]:
        shutil.copytree(source, target / Path(source).name, symlinks=True,
                        ignore_dangling_symlinks=True, dirs_exist_ok=True)
    remove_symlinks(target)
    total = tree_size(target)
    libs = []
    for path in Path("/usr/lib/x86_64-linux-gnu").iterdir():
        if ".so" in path.name and path.is_file() and not path.is_symlink():
            libs.append((path.stat().st_size, path))
    (target / "lib").mkdir()
    for size, path in sorted(libs):
        if total + size > GB:
            break
        shutil.copy2(path, target / "lib" / path.name)
        total += size


def make_tarball(target):
    # tar ends on a broken pipe once head has its share.
    sh(f"{{ tar cf - /usr/lib 2>/dev/null || true; }} | head -c {1 << 30} > {quote(target)}")


def make_random(target):
    sh(f"openssl rand -out {quote(target)} {512 * MIB}")


CORPORA = {"tree": make_tree, "tarball": make_tarball, "random": make_random}


def corpus(cache, name):
    """The corpus `name`, made on first use; a folder holding one file or one folder."""
    folder = cache / name
    if (folder / ".complete").exists():
        return folder / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    print(f"making corpus {name} ...", flush=True)
    if name == "tree":
        (folder / name).mkdir()
    CORPORA[name](folder / name)
    (folder / ".complete").touch()
    return folder / name


def input_size(path):
    return tree_size(path) if path.is_dir() else path.stat().st_size


# ---- tools ----

class Kestrune:
    name = "Kestrune"
    compresses = True

    def __init__(self, build):
        self.job = build / "bench" / "kestrune_bench_pipeline"

    def _run(self, args):
        out = subprocess.run([str(self.job), *map(str, args)], check=True,
                             stdout=subprocess.PIPE, text=True).stdout.split()
        return float(out[0]), float(out[1]) / 1024

    def encrypt(self, source, output):
        return self._run(["--encrypt", output, source])

    def decrypt(self, archive, dest):
        return self._run(["--decrypt", archive, dest])


class Shell:
    """A peer given as shell commands; {src}, {parent}, {name}, {out}, {dest}, {key} and
    {recipient} are filled in."""

    def __init__(self, name, compresses, encrypt, decrypt):
        self.name = name
        self.compresses = compresses
        self._encrypt = encrypt
        self._decrypt = decrypt

    def _fields(self, **kw):
        return {k: quote(v) for k, v in kw.items()}

    def encrypt(self, source, output):
        start = time.monotonic()
        sh(self._encrypt.format(**self._fields(
            src=source, parent=source.parent, name=source.name, out=output,
            recipient=KEYS["recipient"], pw=PASSWORD)), stdout=subprocess.DEVNULL)
        return time.monotonic() - start, None

    def decrypt(self, archive, dest):
        dest.mkdir()
        start = time.monotonic()
        sh(self._decrypt.format(**self._fields(out=archive, dest=dest, key=KEYS["identity"],
                                               pw=PASSWORD)), stdout=subprocess.DEVNULL)
        return time.monotonic() - start, None


KEYS = {}

PEERS = [
    Shell("7z -t7z -mhe=on -mx=1", True,
          "cd {parent} && 7z a -t7z -mhe=on -mx=1 -p{pw} {out} {name}",
          "7z x -y -p{pw} -o{dest} {out}"),
    Shell("tar | pigz -6 -p8 | age", True,
          "tar cf - -C {parent} {name} | pigz -6 -p8 | age -r {recipient} > {out}",
          "age -d -i {key} {out} | pigz -d | tar xf - -C {dest}"),
    Shell("tar | age", False,
          "tar cf - -C {parent} {name} | age -r {recipient} > {out}",
          "age -d -i {key} {out} | tar xf - -C {dest}"),
]


# ---- measuring ----

def fsync_seconds(path, copy):
    """What Kestrune's fsync of its finished container costs (the peers force nothing to the
    disk): a fresh copy of the container is written to the page cache, then synced and timed."""
    shutil.copyfile(path, copy)
    fd = os.open(copy, os.O_WRONLY)
    try:
        start = time.monotonic()
        os.fsync(fd)
        return time.monotonic() - start
    finally:
        os.close(fd)
        copy.unlink()


def measure(tools, source, work, rounds):
    """Per tool: lists of encryption and decryption seconds, output size, Kestrune's peak."""
    results = {t.name: {"enc": [], "dec": [], "size": 0, "peak": 0.0, "fsync": []}
               for t in tools}
    for _ in range(rounds):
        for tool in tools:
            output = work / "archive.out"  # with an extension: 7z adds one otherwise
            dest = work / "dest"
            for leftover in (output, dest):
                if leftover.is_dir():
                    shutil.rmtree(leftover)
                elif leftover.exists():
                    leftover.unlink()
            r = results[tool.name]
            seconds, peak = tool.encrypt(source, output)
            r["enc"].append(seconds)
            r["size"] = output.stat().st_size
            if tool.name == Kestrune.name:
                r["fsync"].append(fsync_seconds(output, work / "fsync-copy.out"))
            r["peak"] = max(r["peak"], peak or 0)
            seconds, peak = tool.decrypt(output, dest)
            r["dec"].append(seconds)
            r["peak"] = max(r["peak"], peak or 0)
            shutil.rmtree(dest)
            output.unlink()
    return results


def report(name, source, results):
    median = statistics.median
    print(f"\n{name}: {input_size(source) / 1e6:.0f} MB in")
    print(f"  {'tool':<26} {'encrypt s':>10} {'decrypt s':>10} {'output MB':>10}")
    for tool, r in results.items():
        print(f"  {tool:<26} {median(r['enc']):>10.2f} {median(r['dec']):>10.2f} "
              f"{r['size'] / 1e6:>10.1f}")
    ours = results[Kestrune.name]
    compressing = [p for p in PEERS if p.compresses]
    plain = [p for p in PEERS if not p.compresses]
    for op, label in (("enc", "encryption"), ("dec", "decryption")):
        best = min(compressing, key=lambda p: median(results[p.name][op]))
        mine = median(ours[op])
        line = (f"  {label}: Kestrune / best compressing peer ({best.name}) "
                f"{mine / median(results[best.name][op]):.2f}x")
        for p in plain:
            line += f", Kestrune / {p.name} {mine / median(results[p.name][op]):.2f}x"
        print(line)
    print(f"  of Kestrune's encryption, the container's fsync: about {median(ours['fsync']):.2f} s")
    print(f"  Kestrune peak memory: {ours['peak']:.0f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--corpus", action="append", choices=list(CORPORA))
    args = parser.parse_args()
    build = args.build.resolve()
    tools = [Kestrune(build), *PEERS]
    cache = build / "bench-corpora"
    print(f"peer comparison: {os.cpu_count()} hardware threads, medians of {args.rounds}")
    with tempfile.TemporaryDirectory(prefix="kestrune-peers-", dir=build) as scratch:
        scratch = Path(scratch)
        sh(f"age-keygen -o {quote(scratch / 'key')} 2>/dev/null")
        KEYS["identity"] = scratch / "key"
        KEYS["recipient"] = subprocess.run(
            ["age-keygen", "-y", str(scratch / "key")], check=True, stdout=subprocess.PIPE,
            text=True).stdout.strip()
        for name in args.corpus or list(CORPORA):
            source = corpus(cache, name)
            work = scratch / "work"
            work.mkdir()
            report(name, source, measure(tools, source, work, args.rounds))
            shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
