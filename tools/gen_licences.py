#!/usr/bin/python3
"""Generates the component table and the components' licence text of kestrune_gui.

The components are the Debian packages that own what the application loads: the libraries its
executable links (as ldd resolves them), the Qt plugins and libraries it opens at run time (a
list in a file), the plugins of the QML modules its files import (qmlimportscanner), plus every
package that owns a library one of those packages' shared objects links against. Binary packages
built from the same source at the same version form one component, named after the source
package. Versions come from dpkg-query; licence expressions from the packages' DEP-5 copyright
files.

Outputs (C++ fragments, included by gui/src/licence.cpp):
  components.inc     kComponents[]: {name, version, licence}, sorted by name then version
  licence_texts.inc  kLicenceTexts: every component's copyright file, then each common licence
                     text they refer to, paragraphs separated by an empty line
  app_licence.inc    kAppLicence: the application's own licence notice

With --components-of, prints instead the component of each file named: its path, a tab and
"<source> <version>", or "-" when no package owns it.
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys

COMMON_LICENCES = "/usr/share/common-licenses"

# Debian short names to SPDX identifiers; names not listed are kept as they are written.
SPDX = {
    "expat": "MIT",
    "mit": "MIT",
    "mit/x": "MIT",
    "mit/x11": "MIT",
    "mit/x consortium license": "MIT",
    "x11": "X11",
    "zlib": "Zlib",
    "isc": "ISC",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-4-clause": "BSD-4-Clause",
    "apache-2.0": "Apache-2.0",
    "apache-2": "Apache-2.0",
    "mpl-1.1": "MPL-1.1",
    "mpl-2.0": "MPL-2.0",
    "cc0-1.0": "CC0-1.0",
    "cc0": "CC0-1.0",
    "public-domain": "LicenseRef-public-domain",
    "publicdomain": "LicenseRef-public-domain",
    "bsl-1.0": "BSL-1.0",
    "openssl": "OpenSSL",
    "ssleay": "SSLeay",
    "curl": "curl",
    "ofl-1.1": "OFL-1.1",
    "unicode-dfs-2016": "Unicode-DFS-2016",
    "hpnd": "HPND",
    "sgi-b-2.0": "SGI-B-2.0",
    "gfdl-1.3": "GFDL-1.3-only",
    "gfdl-nix-1.3": "GFDL-1.3-only",
    "cc-by-4.0": "CC-BY-4.0",
    "cc-by-3.0": "CC-BY-3.0",
    "cc-by-sa-3.0": "CC-BY-SA-3.0",
    "cc-by-sa-4.0": "CC-BY-SA-4.0",
    "unlicense": "Unlicense",
    "wtfpl": "WTFPL",
    "artistic": "Artistic-1.0-Perl",
    "artistic-2.0": "Artistic-2.0",
    "python-2.0": "Python-2.0",
    "ftl": "FTL",
    "libpng": "Libpng",
    "libpng-2.0": "libpng-2.0",
    "ijg": "IJG",
    "bzip2-1.0.6": "bzip2-1.0.6",
    "icu": "ICU",
    "mit-cmu": "MIT-CMU",
}
GNU = {"gpl": "GPL", "lgpl": "LGPL", "agpl": "AGPL", "gfdl": "GFDL"}


def run(args):
    return subprocess.run(args, check=False, capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C")).stdout


def spdx_name(name):
    name = name.strip().rstrip(",")
    key = name.lower()
    if key in SPDX:
        return SPDX[key]
    m = re.fullmatch(r"(a?l?gpl|gfdl)-?(\d(?:\.\d)?)(\+?)(?:-with-.*)?", key)
    if m:
        base, version, plus = GNU[m.group(1)], m.group(2), m.group(3)
        if "." not in version:
            version += ".0"
        exc = ""
        w = re.search(r"-with-(.*)$", key)
        if w:
            exc = " WITH " + ("Qt-GPL-exception-1.0" if "qt" in w.group(1)
                              else "LicenseRef-" + w.group(1))
        return f"{base}-{version}-{'or-later' if plus else 'only'}{exc}"
    return name


EXCEPTIONS = {
    "autoconf": "Autoconf-exception-generic",
    "bison": "Bison-exception-2.2",
    "font": "Font-exception-2.0",
    "texinfo": "Texinfo-exception",
    "llvm": "LLVM-exception",
    "qt": "Qt-GPL-exception-1.0",
    "libtool": "Libtool-exception",
    "gcc": "GCC-exception-3.1",
    "openssl": "openvpn-openssl-exception",
}


def spdx_with_exception(text):
    m = re.fullmatch(r"(\S+)\s+with\s+(.+?)\s+exception", text.strip(), flags=re.I)
    if not m:
        return spdx_name(text)
    key = m.group(2).lower()
    slug = re.sub(r"[^A-Za-z0-9.]+", "-", m.group(2)).strip("-")
    return spdx_name(m.group(1)) + " WITH " + EXCEPTIONS.get(key, f"LicenseRef-{slug}-exception")


# Licences recognised by their wording in copyright files that are not machine-readable.
WORDING = [
    (r"GNU\s+Lesser\s+General\s+Public\s+License", "LGPL"),
    (r"GNU\s+Library\s+General\s+Public\s+License", "LGPL"),
    (r"GNU\s+General\s+Public\s+License", "GPL"),
    (r"Permission\s+is\s+hereby\s+granted,\s+free\s+of\s+charge", "MIT"),
    (r"Permission\s+to\s+use,\s+copy,\s+modify,\s+and/or\s+distribute", "ISC"),
    (r"Permission\s+to\s+use,\s+copy,\s+modify,\s+distribute,\s+and\s+sell", "HPND-sell-variant"),
    (r"Redistribution\s+and\s+use\s+in\s+source\s+and\s+binary\s+forms", "BSD"),
    (r"Apache\s+License,?\s+Version\s+2\.0", "Apache-2.0"),
    (r"Mozilla\s+Public\s+License", "MPL-2.0"),
]


def licence_from_wording(text):
    names = []
    for pattern, name in WORDING:
        for m in re.finditer(pattern, text):
            tail = text[m.end():m.end() + 400]
            if name in ("GPL", "LGPL"):
                v = re.search(r"version\s+(\d(?:\.\d)?)", tail)
                version = v.group(1) if v else ("2.1" if name == "LGPL" else "2")
                if "." not in version:
                    version += ".0"
                later = re.search(r"any\s+later\s+version", tail) is not None
                name_v = f"{name}-{version}-{'or-later' if later else 'only'}"
            elif name == "BSD":
                body = text[m.end():m.end() + 1500]
                name_v = "BSD-3-Clause" if re.search(r"Neither\s+the\s+name|name\s+of\s+the",
                                                     body) else "BSD-2-Clause"
            else:
                name_v = name
            if name_v not in names:
                names.append(name_v)
    return " AND ".join(names) if names else "NOASSERTION"


def spdx_expression(field):
    """A DEP-5 License short name expression ("GPL-2+ or LGPL-3") in SPDX form."""
    ors = []
    for alternative in re.split(r"\s+or\s+", field.strip(), flags=re.I):
        ands = [spdx_with_exception(p) for p in
                re.split(r"\s*,\s*(?:and\s+)?|\s+and\s+", alternative, flags=re.I) if p.strip()]
        ors.append(" AND ".join(ands) if len(ands) == 1 else "(" + " AND ".join(ands) + ")")
    return " OR ".join(ors)


def paragraphs(text):
    block = []
    for line in text.splitlines():
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def fields(block):
    out = {}
    current = None
    for line in block:
        if line[:1] in (" ", "\t") and current:
            out[current] += "\n" + line
            continue
        m = re.match(r"([A-Za-z-]+):\s?(.*)", line)
        if m:
            current = m.group(1).lower()
            out[current] = m.group(2)
    return out


def licence_expression(copyright_text):
    names = []
    blocks = list(paragraphs(copyright_text))
    if blocks and "format" in fields(blocks[0]):
        for block in blocks:
            f = fields(block)
            if "files" in f and "license" in f:
                short = f["license"].split("\n", 1)[0].strip()
                if short and short not in names:
                    names.append(short)
    if not names:
        return licence_from_wording(copyright_text)
    exprs = []
    for n in names:
        e = spdx_expression(n)
        if e not in exprs:
            exprs.append(e)
    if len(exprs) == 1:
        return exprs[0]
    return " AND ".join(f"({e})" if " OR " in e else e for e in exprs)


def shared_objects(package):
    out = []
    for path in run(["dpkg-query", "-L", package]).splitlines():
        base = os.path.basename(path)
        if (base.endswith(".so") or ".so." in base) and os.path.isfile(path) \
                and not os.path.islink(path):
            out.append(path)
    return out


def linked_libraries(objects):
    libs = set()
    for i in range(0, len(objects), 64):
        for line in run(["ldd"] + objects[i:i + 64]).splitlines():
            m = re.search(r"=>\s+(/\S+)", line) or re.match(r"\s+(/\S+)\s+\(", line)
            if m:
                libs.add(m.group(1))
    return libs


def owner_map(paths):
    """The packages owning each path; a path is tried as given, resolved, and across /lib-/usr/lib."""
    found = {}
    pending = set(paths)
    for variant in (lambda p: p, os.path.realpath,
                    lambda p: p[4:] if p.startswith("/usr/lib/") else "/usr" + p,
                    lambda p: (lambda r: r[4:] if r.startswith("/usr/") else "/usr" + r)(
                        os.path.realpath(p))):
        if not pending:
            break
        tried = {variant(p): p for p in pending}
        for line in run(["dpkg-query", "-S"] + sorted(tried)).splitlines():
            pkgs, sep, path = line.partition(": ")
            if not sep or path not in tried:
                continue
            for pkg in pkgs.split(", "):
                found.setdefault(tried[path], set()).add(pkg.split(":", 1)[0])
            pending.discard(tried[path])
    return found


def owners(paths):
    return set().union(*owner_map(paths).values())


def sources(packages):
    """{binary package: (source package, source version)} of the installed packages."""
    out = {}
    fmt = "${Package}\t${source:Package}\t${source:Version}\n"
    for line in run(["dpkg-query", "-W", "-f", fmt] + sorted(packages)).splitlines():
        binary, source, version = line.split("\t")
        out[binary] = (source, version)
    return out


def run_time_loads(listing, qt_plugins, lib_dir):
    """The files of a "plugin <glob>" / "library <glob>" listing that are installed."""
    found = []
    with open(listing, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            kind, pattern = line
            folder = {"plugin": qt_plugins, "library": lib_dir}[kind]
            found.extend(sorted(glob.glob(os.path.join(folder, pattern))))
    return found


def qml_plugins(scanner, qml_root, import_path):
    """The plugin of every QML module the files under qml_root import, directly or not."""
    listing = json.loads(run([scanner, "-rootPath", qml_root, "-importPath", import_path]) or "[]")
    found = []
    for module in listing:
        path, plugin = module.get("path"), module.get("plugin")
        if path and plugin and os.path.isfile(os.path.join(path, f"lib{plugin}.so")):
            found.append(os.path.join(path, f"lib{plugin}.so"))
    return found


def c_literal(data, indent="    "):
    out = []
    for line in data.splitlines(keepends=True):
        s = []
        for b in line:
            if b == 0x5C:
                s.append("\\\\")
            elif b == 0x22:
                s.append('\\"')
            elif b == 0x0A:
                s.append("\\n")
            elif b == 0x3F:
                s.append("\\?")  # no trigraphs
            elif 0x20 <= b < 0x7F:
                s.append(chr(b))
            else:
                s.append("\\%03o" % b)
        out.append(indent + '"' + "".join(s) + '"')
    return "\n".join(out) if out else indent + '""'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--components-of", nargs="+", metavar="FILE")
    ap.add_argument("--executable")
    ap.add_argument("--run-time-loads")
    ap.add_argument("--qt-plugins")
    ap.add_argument("--lib-dir")
    ap.add_argument("--qmlimportscanner")
    ap.add_argument("--qml-root")
    ap.add_argument("--qml-import-path")
    ap.add_argument("--app-licence")
    ap.add_argument("--out")
    args = ap.parse_args()

    if args.components_of:
        owned = owner_map(args.components_of)
        of = sources(set().union(*owned.values()) if owned else set())
        for path in args.components_of:
            names = sorted({" ".join(of[p]) for p in owned.get(path, ()) if p in of})
            print(path + "\t" + (", ".join(names) if names else "-"))
        return

    loaded = [args.executable] + run_time_loads(args.run_time_loads, args.qt_plugins, args.lib_dir)
    loaded += qml_plugins(args.qmlimportscanner, args.qml_root, args.qml_import_path)
    roots = owners(set(loaded) | linked_libraries(loaded))

    objects = []
    for r in sorted(roots):
        objects.extend(shared_objects(r))
    packages = roots | owners(linked_libraries(objects))

    components = {}
    for binary, component in sources(packages).items():
        components.setdefault(component, []).append(binary)

    rows = []
    texts = {}
    for (source, version), binaries in components.items():
        text = ""
        for b in sorted(binaries):
            path = f"/usr/share/doc/{b}/copyright"
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8", errors="replace")
                break
        rows.append((source, version, licence_expression(text) if text else "NOASSERTION"))
        texts[(source, version)] = text

    rows.sort(key=lambda r: (r[0].encode("utf-8"), r[1].encode("utf-8")))

    pieces = []
    referenced = []
    for source, version, _ in rows:
        text = texts[(source, version)].replace("\r\n", "\n").strip("\n")
        pieces.append(f"{source} {version}\n\n{text}" if text else f"{source} {version}")
        for name in re.findall(re.escape(COMMON_LICENCES) + r"/([A-Za-z0-9.+_-]*[A-Za-z0-9+])",
                               text):
            if name not in referenced and os.path.isfile(os.path.join(COMMON_LICENCES, name)):
                referenced.append(name)
    for name in referenced:
        with open(os.path.join(COMMON_LICENCES, name), "rb") as f:
            body = f.read().decode("utf-8", errors="replace").strip("\n")
        pieces.append(f"{COMMON_LICENCES}/{name}\n\n{body}")
    licence_text = "\n\n".join(pieces) + "\n"

    os.makedirs(args.out, exist_ok=True)

    def write(name, content):
        path = os.path.join(args.out, name)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(content)
        os.replace(tmp, path)

    lines = ["// Generated by tools/gen_licences.py; do not edit.",
             "constexpr ComponentRow kComponents[] = {"]
    for name, version, licence in rows:
        cells = ", ".join(c_literal(c.encode("utf-8"), "").strip() for c in (name, version, licence))
        lines.append(f"    {{{cells}}},")
    lines.append("};")
    write("components.inc", "\n".join(lines) + "\n")
    write("licence_texts.inc", "// Generated by tools/gen_licences.py; do not edit.\n"
          "constexpr char kLicenceTexts[] =\n" + c_literal(licence_text.encode("utf-8")) + ";\n")
    with open(args.app_licence, "rb") as f:
        notice = f.read()
    write("app_licence.inc", "// Generated by tools/gen_licences.py; do not edit.\n"
          "constexpr char kAppLicence[] =\n" + c_literal(notice) + ";\n")
    print(f"{len(rows)} components, {len(licence_text.encode('utf-8'))} bytes of licence text",
          file=sys.stderr)


if __name__ == "__main__":
    main()
