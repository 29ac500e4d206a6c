#!/usr/bin/python3
"""Kestrune's two pipelines against the peers, on five corpora.

Usage: peer_compare.py BUILD [--rounds N] [--corpus NAME ...] [--source FOLDER ...] [--cpus N]

--source measures a folder of one's own (say, a tree the scale benches made) beside or instead
of the corpora; --cpus N runs every command on the first N cores only (taskset), as on a small
machine.

The corpora are made once and cached under BUILD/bench-corpora:
  tree    a copy of /usr/share/doc, /usr/include, /usr/share/locale and the smallest shared
          libraries of /usr/lib/x86_64-linux-gnu, up to about 1 GB, symbolic links removed
  tarball the first 1 GiB of `tar cf - /usr/lib`, one compressible file
  random  512 MiB from `openssl rand`
  incompressible
          300 files of random bytes, 100 kB to 20 MB, most of them small (about 540 MB):
          photos, videos and archives, which do not shrink
  small   60,000 files of 100 B to 8 KiB from /usr/share, /usr/include and /usr/lib, in their
          own folders, drawn deterministically with a weight of their size (the total depends
          on what is installed: about 170 MB on the development machine)
Each round runs every tool once on a corpus, one after the other, so that the machine's load
falls on all of them alike; the figures are medians over the rounds. Every command starts after
a `sync`, so that none pays for the writeback of the one before, and is timed from outside:
wall time, and the user and system time of the process and all it waited for (wait4). CPU use
is user + system over wall. Each tool's output size is printed beside its times. Kestrune runs through kestrune_bench_pipeline's job mode (the
application's Argon2id parameters), which also reports its own peak memory.

A peer is one entry of PEERS: its name, whether it compresses, and the shell commands that
encrypt the inputs into one file and decrypt that file into a folder.
"""

import argparse
import dataclasses
import hashlib
import math
import os
import shutil
import stat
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


class Usage:
    """One timed command: wall, user and system seconds."""

    def __init__(self, wall, user, system):
        self.wall, self.user, self.system = wall, user, system

    @property
    def cpu(self):
        return (self.user + self.system) / self.wall


# The cores every command is confined to (a taskset list), or None for all of them.
CPU_LIST = None


def timed(argv, stdout=subprocess.DEVNULL):
    """Runs argv after a sync; its Usage and its standard output (when stdout is PIPE)."""
    if CPU_LIST is not None:
        argv = ["taskset", "-c", CPU_LIST, *argv]
    os.sync()
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=stdout, text=True)
    out = child.stdout.read() if child.stdout else None
    # wait4 rather than child.wait(): its rusage counts this child and everything it waited for
    # (each stage of a shell pipeline), and nothing else this script ran.
    _, status, rusage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.stdout:
        child.stdout.close()
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, argv)
    return Usage(wall, rusage.ru_utime, rusage.ru_stime), out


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


INCOMPRESSIBLE_COUNT = 300


def incompressible_sizes():
    """100 kB * 200 ** (u ** 2.5) for u evenly spread over (0, 1): from 100 kB to 20 MB, with
    small files the more common, as in a folder of photos with a few videos."""
    return [round(100_000 * 200 ** (((i + 0.5) / INCOMPRESSIBLE_COUNT) ** 2.5))
            for i in range(INCOMPRESSIBLE_COUNT)]


def make_incompressible(target):
    for i, size in enumerate(incompressible_sizes()):
        with open(target / f"{i:03}.bin", "wb") as out:
            for at in range(0, size, MIB):
                out.write(os.urandom(min(MIB, size - at)))


SMALL_ROOTS = ["/usr/share", "/usr/include", "/usr/lib"]
SMALL_COUNT = 60_000
SMALL_SIZES = range(100, 8 * 1024 + 1)


def small_file_key(size, path):
    """Weighted sampling without replacement (Efraimidis and Spirakis): u ** (1 / size), u drawn
    from the path's hash, the largest keys win. Weighting by size keeps every size of the range
    in the draw while bringing the total nearer to 200 MB, where the system has enough."""
    digest = hashlib.sha256(os.fsencode(path)).digest()
    u = (int.from_bytes(digest[:8], "big") + 1) / (2**64 + 2)
    return math.log(u) / size


def make_small(target):
    candidates = []
    for root in SMALL_ROOTS:
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if (stat.S_ISREG(st.st_mode) and st.st_size in SMALL_SIZES
                        and os.access(path, os.R_OK)):
                    candidates.append((small_file_key(st.st_size, path), path))
    candidates.sort(key=lambda kp: (-kp[0], kp[1]))
    for _, path in candidates[:SMALL_COUNT]:
        copy = target / os.path.relpath(path, "/usr")
        copy.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, copy)


CORPORA = {"tree": make_tree, "tarball": make_tarball, "random": make_random,
           "incompressible": make_incompressible, "small": make_small}
# Directories rather than one file.
FOLDER_CORPORA = ("tree", "incompressible", "small")


def corpus(cache, name):
    """The corpus `name`, made on first use; a folder holding one file or one folder."""
    folder = cache / name
    if (folder / ".complete").exists():
        return folder / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    print(f"making corpus {name} ...", flush=True)
    if name in FOLDER_CORPORA:
        (folder / name).mkdir()
    CORPORA[name](folder / name)
    (folder / ".complete").touch()
    return folder / name


def input_size(path):
    return tree_size(path) if path.is_dir() else path.stat().st_size


def file_count(path):
    return sum(len(f) for _, _, f in os.walk(path)) if path.is_dir() else 1


def files_text(count):
    return f"{count:,} file" + ("" if count == 1 else "s")


# ---- tools ----

class Kestrune:
    name = "Kestrune"
    compresses = True

    def __init__(self, build):
        self.job = build / "bench" / "kestrune_bench_pipeline"

    def _run(self, args):
        # The job prints its own time and peak; the time is taken from outside, as for the peers.
        usage, out = timed([str(self.job), *map(str, args)], stdout=subprocess.PIPE)
        return usage, float(out.split()[1]) / 1024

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

    @staticmethod
    def _run(command):
        return timed(["bash", "-o", "pipefail", "-c", command])[0], None

    def encrypt(self, source, output):
        return self._run(self._encrypt.format(**self._fields(
            src=source, parent=source.parent, name=source.name, out=output,
            recipient=KEYS["recipient"], pw=PASSWORD)))

    def decrypt(self, archive, dest):
        dest.mkdir()
        return self._run(self._decrypt.format(**self._fields(
            out=archive, dest=dest, key=KEYS["identity"], pw=PASSWORD)))


KEYS = {}

SEVEN_ZIP = "7z -t7z -mhe=on -mx=1"

PEERS = [
    Shell(SEVEN_ZIP, True,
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
    """Per tool: lists of encryption and decryption Usage, output size, Kestrune's peak."""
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
            usage, peak = tool.encrypt(source, output)
            r["enc"].append(usage)
            r["size"] = output.stat().st_size
            if tool.name == Kestrune.name:
                r["fsync"].append(fsync_seconds(output, work / "fsync-copy.out"))
            r["peak"] = max(r["peak"], peak or 0)
            usage, peak = tool.decrypt(output, dest)
            r["dec"].append(usage)
            r["peak"] = max(r["peak"], peak or 0)
            shutil.rmtree(dest)
            output.unlink()
    return results


# Targets, per direction: Kestrune's time at most `limit` times the reference's (`stretch`, when
# there is one, the goal beyond). The reference is the best compressing peer of the same run
# (None), the best of all peers (BEST_PEER) or a peer by name. Data that cannot shrink is held to
# what encrypting without compressing costs, and to the fastest restore of any peer.
BEST_PEER = "best peer"
TARGET = (None, 0.5, None)
TARGETS = {}
for _name in ("random", "incompressible"):
    TARGETS[(_name, "enc")] = ("tar | age", 1.0, 0.8)
    TARGETS[(_name, "dec")] = (BEST_PEER, 0.8, None)
PEAK_LIMIT_MIB = 256

DIRECTIONS = (("enc", "encryption"), ("dec", "decryption"))


def median_of(runs, field):
    return statistics.median(getattr(u, field) for u in runs)


@dataclasses.dataclass
class Comparison:
    label: str
    best: str       # the best compressing peer
    ratio: float    # Kestrune / best
    reference: str  # what the target is set against
    target_ratio: float
    limit: float
    stretch: float
    fixed: bool     # the reference is named by the target, not the best of the run

    def verdict(self):
        if self.stretch is not None and self.target_ratio <= self.stretch:
            return "met, stretch met"
        return "met" if self.target_ratio <= self.limit else "missed"


def compare(name, results):
    wall = {tool: {op: median_of(r[op], "wall") for op, _ in DIRECTIONS}
            for tool, r in results.items()}
    ours = wall[Kestrune.name]
    rows = []
    for op, label in DIRECTIONS:
        best = min((p.name for p in PEERS if p.compresses), key=lambda n: wall[n][op])
        named, limit, stretch = TARGETS.get((name, op), TARGET)
        reference = named or best
        if named == BEST_PEER:
            reference = min((p.name for p in PEERS), key=lambda n: wall[n][op])
        rows.append(Comparison(label, best, ours[op] / wall[best][op], reference,
                               ours[op] / wall[reference][op], limit, stretch, bool(named)))
    return rows


def report(name, source, results, comparisons):
    print(f"\n{name}: {input_size(source) / 1e6:.0f} MB in, {files_text(file_count(source))}")
    print(f"  {'tool':<26} {'encrypt s':>9} {'CPU':>5} {'sys s':>6}  "
          f"{'decrypt s':>9} {'CPU':>5} {'sys s':>6}  {'output MB':>9}")
    for tool, r in results.items():
        line = f"  {tool:<26}"
        for op, _ in DIRECTIONS:
            cpu = statistics.median(u.cpu for u in r[op])
            line += (f" {median_of(r[op], 'wall'):>9.2f} {cpu:>5.0%} "
                     f"{median_of(r[op], 'system'):>6.2f} ")
        print(f"{line} {r['size'] / 1e6:>9.1f}")
    ours = results[Kestrune.name]
    plain = [p for p in PEERS if not p.compresses]
    for (op, _), c in zip(DIRECTIONS, comparisons):
        mine = median_of(ours[op], "wall")
        line = f"  {c.label}: Kestrune / best compressing peer ({c.best}) {c.ratio:.2f}x"
        for p in plain:
            line += f", Kestrune / {p.name} {mine / median_of(results[p.name][op], 'wall'):.2f}x"
        print(line)
        against = ("the best compressing peer" if c.reference == c.best and not c.fixed
                   else f"{c.reference} ({c.target_ratio:.2f}x)")
        stretch = "" if c.stretch is None else f", stretch {c.stretch:.1f}x"
        print(f"    target at most {c.limit:.1f}x {against}{stretch}: {c.verdict()}")
    print(f"  of Kestrune's encryption, the container's fsync: about "
          f"{statistics.median(ours['fsync']):.2f} s")
    print(f"  Kestrune peak memory: {ours['peak']:.0f} MiB (under {PEAK_LIMIT_MIB} MiB: "
          f"{'met' if ours['peak'] < PEAK_LIMIT_MIB else 'missed'})")


def summary(measured):
    """All corpora in one table of encrypt / decrypt seconds, then the targets."""
    print("\nsummary, seconds encrypt / decrypt (medians), output MB:")
    tools = list(next(iter(measured.values()))[1])
    print("| corpus | " + " | ".join(t.replace("|", "\\|") for t in tools) + " |")
    print("|---" * (len(tools) + 1) + "|")
    for name, (source, results, _) in measured.items():
        cells = [f"{median_of(r['enc'], 'wall'):.2f} / {median_of(r['dec'], 'wall'):.2f}, "
                 f"{r['size'] / 1e6:.1f} MB" for r in results.values()]
        print(f"| {name}, {input_size(source) / 1e6:.0f} MB, {files_text(file_count(source))} | "
              + " | ".join(cells) + " |")
    print("targets, Kestrune / reference:")
    for name, (_, _, comparisons) in measured.items():
        print(f"  {name}: " + "; ".join(
            f"{c.label} {c.target_ratio:.2f}x {c.reference} (at most {c.limit:.1f}x): "
            f"{c.verdict()}" for c in comparisons))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--corpus", action="append", choices=list(CORPORA))
    parser.add_argument("--source", action="append", type=Path, default=[])
    parser.add_argument("--cpus", type=int)
    args = parser.parse_args()
    global CPU_LIST
    if args.cpus is not None:
        CPU_LIST = f"0-{args.cpus - 1}"
    build = args.build.resolve()
    tools = [Kestrune(build), *PEERS]
    cache = build / "bench-corpora"
    cores = f"{args.cpus} of {os.cpu_count()}" if args.cpus else f"{os.cpu_count()}"
    print(f"peer comparison: {cores} hardware threads, medians of {args.rounds}, "
          f"load {os.getloadavg()[0]:.1f}")
    measured = {}
    with tempfile.TemporaryDirectory(prefix="kestrune-peers-", dir=build) as scratch:
        scratch = Path(scratch)
        sh(f"age-keygen -o {quote(scratch / 'key')} 2>/dev/null")
        KEYS["identity"] = scratch / "key"
        KEYS["recipient"] = subprocess.run(
            ["age-keygen", "-y", str(scratch / "key")], check=True, stdout=subprocess.PIPE,
            text=True).stdout.strip()
        sources = [(name, lambda name=name: corpus(cache, name))
                   for name in args.corpus or ([] if args.source else list(CORPORA))]
        sources += [(folder.name, lambda folder=folder: folder.resolve())
                    for folder in args.source]
        for name, source_of in sources:
            source = source_of()
            work = scratch / "work"
            work.mkdir()
            results = measure(tools, source, work, args.rounds)
            measured[name] = (source, results, compare(name, results))
            report(name, *measured[name])
            shutil.rmtree(work)
    summary(measured)
    print(f"load at the end {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
