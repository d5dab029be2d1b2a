#!/usr/bin/env python3
"""Every configure that the scripts and the README run finds what it needs
among the Debian packages its command installs.

Each tree of scripts/trees (the configure of scripts/sale, scripts/test,
scripts/bench and scripts/fuzz), and each cmake configure line of the
README's commands (with the packages of the `scripts/trees install` line in
front of it), is configured in a scratch folder where only those packages
can be found: a view of the file system made of the files of the packages
on the list, of the packages they depend on and of the base system's
essential and required packages, nothing else. CMake looks for programs,
libraries, headers and packages only in that view (CMAKE_FIND_ROOT_PATH,
every mode ONLY), pkg-config reads only its .pc files, and PATH holds only
its programs. A configure that needs a package its command does not
install fails here as it would on a new machine, whatever else the machine
running the check has installed. The packages on the lists must be
installed here (scripts/test installs every tree's).

The scripts may configure only through scripts/trees, so that their
configure is the one checked.

A header a source includes without a configure looking for it (a
header-only library, say) shows only in the build. Given the build tree
the check runs from, every header that its objects read (ninja's record of
them) must come from the release tree's packages, and for the corpus
replays from the fuzz tree's too: the README's Release build compiles the
same sources, scripts/fuzz the same fuzz targets. The compilers' own
headers and the benchmarks' objects are left out (their tree is checked by
its configure).

usage: check_trees.py SOURCE_DIR WORK_DIR [BUILD_DIR]
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

STATUS = "/var/lib/dpkg/status"
INFO = "/var/lib/dpkg/info"
# Files no configure reads; left out of the views to keep them small.
SKIP = ("/usr/share/doc/", "/usr/share/man/", "/usr/share/locale/", "/usr/share/info/", "/usr/share/lintian/",
        "/usr/share/bug/", "/usr/share/bash-completion/", "/usr/share/zsh/")
TREES = ("release", "asan", "tsan", "bench", "fuzz")


def read_status():
    """Installed packages: name -> fields (Depends, Provides, ...)."""
    pkgs = {}
    with open(STATUS, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for para in text.split("\n\n"):
        fields = {}
        key = None
        for line in para.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        name = fields.get("Package")
        if not name or not fields.get("Status", "").endswith(" installed"):
            continue
        pkgs[name] = fields
    return pkgs


def provided(pkgs):
    prov = {}
    for name, fields in pkgs.items():
        for item in fields.get("Provides", "").split(","):
            item = item.strip().split(" ")[0].split(":")[0]
            if item:
                prov.setdefault(item, []).append(name)
    return prov


def resolve(pkgs, prov, name):
    """The installed package that satisfies a dependency name, or None."""
    name = name.split(":")[0]
    if name in pkgs:
        return name
    for p in prov.get(name, []):
        return p
    return None


def closure(pkgs, prov, roots):
    todo = list(roots)
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        fields = pkgs[name]
        deps = ",".join(x for x in (fields.get("Pre-Depends", ""), fields.get("Depends", "")) if x)
        for dep in deps.split(","):
            dep = dep.strip()
            if not dep:
                continue
            for alt in dep.split("|"):
                alt = re.sub(r"\(.*?\)", "", alt).strip()
                got = resolve(pkgs, prov, alt)
                if got is not None:
                    todo.append(got)
                    break
    return seen


def file_list(name, arch):
    for candidate in (name, "%s:%s" % (name, arch)):
        path = os.path.join(INFO, candidate + ".list")
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f if line.strip()]
    return []


def make_view(view, pkgs, names):
    """A tree under view holding the files of the packages named: each file a
    link to the real one, each link of theirs the same link inside the view
    (so that a link to a file of a package left out leads nowhere)."""
    if os.path.exists(view):
        shutil.rmtree(view)
    os.makedirs(view)
    # /bin, /lib, ... where they lead into /usr.
    for top in os.listdir("/"):
        if os.path.islink("/" + top):
            link = os.readlink("/" + top)
            inside = view + link if os.path.isabs(link) else os.path.join(view, link)
            if os.path.isdir("/" + top):
                os.makedirs(inside, exist_ok=True)
            os.symlink(view + link if os.path.isabs(link) else link, os.path.join(view, top))
    for name in sorted(names):
        for path in file_list(name, pkgs[name].get("Architecture", "")):
            if path in ("/", "/.") or path.startswith(SKIP) or not os.path.lexists(path):
                continue
            target = view + path
            if os.path.islink(path):
                link = os.readlink(path)
                link = view + link if os.path.isabs(link) else link
            elif os.path.isdir(path):
                os.makedirs(target, exist_ok=True)
                continue
            else:
                link = path
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if not os.path.lexists(target):
                os.symlink(link, target)


def owners(pkgs, names=None):
    """Path -> package for the files of the packages named (all when None)."""
    index = {}
    for name in pkgs if names is None else names:
        for path in file_list(name, pkgs[name].get("Architecture", "")):
            index.setdefault(path, name)
    return index


def usr_path(path):
    """A path as the package lists name it (/lib/... may stand for /usr/lib/...)."""
    path = os.path.normpath(path)
    for top in ("/bin/", "/lib/", "/lib64/", "/sbin/"):
        if path.startswith(top) and os.path.islink(top.rstrip("/")):
            return "/usr" + path
    return path


def read_deps_log(path):
    """Output -> the files it was built from, as ninja's deps log (version 3
    or 4) records them; read from a copy taken at once, as a build may be
    adding to it (a last record not yet whole is left out)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    magic = b"# ninjadeps\n"
    if not data.startswith(magic) or len(data) < len(magic) + 4:
        return None
    version = int.from_bytes(data[len(magic):len(magic) + 4], "little")
    if version not in (3, 4):
        return None
    mtime_len = 8 if version == 4 else 4
    off = len(magic) + 4
    paths, deps = [], {}
    while off + 4 <= len(data):
        size = int.from_bytes(data[off:off + 4], "little")
        off += 4
        is_deps, size = size & 0x80000000, size & 0x7FFFFFFF
        if off + size > len(data):
            break
        rec = data[off:off + size]
        off += size
        if is_deps:
            deps[int.from_bytes(rec[0:4], "little")] = [
                int.from_bytes(rec[i:i + 4], "little") for i in range(4 + mtime_len, len(rec) - 3, 4)]
        else:
            paths.append(rec[:-4].rstrip(b"\0").decode("utf-8", "replace"))
    return {paths[o]: [paths[i] for i in ids if i < len(paths)] for o, ids in deps.items() if o < len(paths)}


def built_headers(build, source):
    """(object, header) for every header outside the source tree that an
    object of the build read, or None without a record."""
    log = read_deps_log(os.path.join(build, ".ninja_deps"))
    if log is None:
        return None
    found = []
    for obj, files in log.items():
        for dep in files:
            if not os.path.isabs(dep):
                continue
            dep = os.path.normpath(dep)
            if not dep.startswith((source + "/", build + "/")):
                found.append((obj, dep))
    return found


def header_problems(build, source, pkgs, prov, base, listed):
    compiler_dirs = ("/usr/lib/llvm-", "/usr/lib/gcc/")
    everything = owners(pkgs)
    allowed = {}
    problems = {}
    deps = built_headers(build, source)
    if deps is None:
        return ["%s has no record of what its objects read (.ninja_deps of a Ninja build)" % build]
    for obj, header in deps:
        if obj.startswith("bench/") or "/zv_benchobj_" in obj or header.startswith(compiler_dirs):
            continue
        trees = ("release", "fuzz") if obj.startswith("fuzz/") else ("release",)
        path = usr_path(header)
        for tree in trees:
            if tree not in allowed:
                names = closure(pkgs, prov, [resolve(pkgs, prov, n) for n in listed((tree,))] + base)
                allowed[tree] = set(owners(pkgs, names))
            if path in allowed[tree] or os.path.realpath(path) in allowed[tree]:
                continue
            owner = everything.get(path) or everything.get(os.path.realpath(path)) or "no package"
            problems.setdefault((tree, owner), []).append("%s (%s)" % (header, obj))
    return ["headers of %s, which `scripts/trees install %s` does not install, are read by the build:\n    %s"
            % (owner, tree, "\n    ".join(sorted(set(where))[:5])) for (tree, owner), where in sorted(problems.items())]


def code_lines(lines):
    """The shell lines of the code blocks (lines indented four spaces) among
    lines of Markdown: a line ended by a backslash joined with the next
    (the last of a block taken as it is), comments left out."""
    found = []
    pending = ""
    for line in lines + [""]:
        if not line.startswith("    "):
            if pending.strip():
                found.append(re.sub(r"\s+#.*$", "", pending.strip()))
            pending = ""
            continue
        line = pending + line.strip()
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        pending = ""
        found.append(re.sub(r"\s+#.*$", "", line))
    return found


def readme_configures(readme):
    """(packages trees, environment, argv) of each cmake configure line among
    the README's commands, and the lines that have no package list."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Commands\n(.*?)(?=^## )", text, re.S | re.M)
    if not m:
        return [], ["the README has no Commands section"]
    lines = code_lines(m.group(1).splitlines())
    found, problems = [], []
    trees = None
    for line in lines:
        for part in line.split("&&"):
            words = shlex.split(part)
            if words[:2] in (["scripts/trees", "install"], ["./scripts/trees", "install"]):
                trees = words[2:]
                continue
            env = {}
            while words and re.match(r"^[A-Z_]+=", words[0]):
                k, _, v = words.pop(0).partition("=")
                env[k] = v
            if words[:2] != ["cmake", "-S"]:
                continue
            if trees is None:
                problems.append("the README configures with no `scripts/trees install` before it: " + part.strip())
                continue
            found.append((tuple(trees), env, words, part.strip()))
    if not found:
        problems.append("no cmake configure found among the README's commands")
    return found, problems


def scripts_configure_elsewhere(source):
    bad = []
    for name in sorted(os.listdir(os.path.join(source, "scripts"))):
        path = os.path.join(source, "scripts", name)
        if name == "trees" or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                if re.search(r"\bcmake\s+(-S|-B|\.\.?\s)", line) and not line.lstrip().startswith("#"):
                    bad.append("scripts/%s:%d configures without scripts/trees: %s" % (name, n, line.strip()))
    return bad


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    built = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else None
    if not os.path.exists(STATUS):
        print("no dpkg database here: the package lists are Debian's")
        return 77
    os.makedirs(work, exist_ok=True)
    pkgs = read_status()
    prov = provided(pkgs)
    base = [n for n, f in pkgs.items() if f.get("Essential") == "yes" or f.get("Priority") == "required"]
    trees_script = os.path.join(source, "scripts", "trees")

    def listed(trees):
        out = subprocess.run(["bash", trees_script, "packages"] + list(trees), capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit("scripts/trees packages %s: %s" % (" ".join(trees), out.stderr.strip()))
        return out.stdout.split()

    failures = scripts_configure_elsewhere(source)
    readme, problems = readme_configures(os.path.join(source, "README.md"))
    failures += problems
    runs = [((t,), {}, ["bash", trees_script, "configure", t, None], "scripts/trees configure " + t) for t in TREES]
    runs += readme
    views = {}
    for i, (trees, env, argv, shown) in enumerate(runs):
        key = tuple(sorted(set(trees)))
        if key not in views:
            names = listed(key)
            missing = [n for n in names if resolve(pkgs, prov, n) is None]
            if missing:
                failures.append("packages of %s not installed here, the check cannot see them: %s"
                                % (" ".join(key), " ".join(missing)))
                views[key] = None
                continue
            view = os.path.join(work, "view-" + "-".join(key))
            make_view(view, pkgs, closure(pkgs, prov, [resolve(pkgs, prov, n) for n in names] + base))
            views[key] = view
        view = views[key]
        if view is None:
            continue
        build = os.path.join(work, "build-%d" % i)
        shutil.rmtree(build, ignore_errors=True)
        argv = list(argv)
        if argv[-1] is None:
            argv[-1] = build
        else:
            for j, w in enumerate(argv):
                if w == "-B" and j + 1 < len(argv):
                    argv[j + 1] = build
                elif w == "-S" and j + 1 < len(argv):
                    argv[j + 1] = source
                elif w.startswith("-B") and len(w) > 2:
                    argv[j] = "-B" + build
        argv += ["-DCMAKE_FIND_ROOT_PATH=" + view] + [
            "-DCMAKE_FIND_ROOT_PATH_MODE_%s=ONLY" % m for m in ("PROGRAM", "LIBRARY", "INCLUDE", "PACKAGE")]
        run_env = {
            "PATH": ":".join(view + d for d in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin")),
            "HOME": os.path.join(work, "home"),
            "LANG": "C.UTF-8",
            "PKG_CONFIG_LIBDIR": ":".join(
                sorted(glob.glob(view + "/usr/lib/*-linux-*/pkgconfig")) +
                [view + d for d in ("/usr/lib/pkgconfig", "/usr/share/pkgconfig")]),
        }
        run_env.update(env)
        out = subprocess.run(argv, cwd=source, env=run_env, capture_output=True, text=True)
        print("%s (packages of %s): %s" % (shown, " ".join(trees), "configures" if out.returncode == 0 else "FAILS"))
        if out.returncode != 0:
            lines = (out.stdout + out.stderr).splitlines()
            failures.append("%s needs a package that `scripts/trees install %s` does not install:\n    %s"
                            % (shown, " ".join(trees), "\n    ".join(lines[-25:])))
        else:
            shutil.rmtree(build, ignore_errors=True)
    if built is not None:
        problems = header_problems(built, source, pkgs, prov, base, listed)
        print("headers read by the objects of %s: %s" % (built, "FROM OTHER PACKAGES" if problems else "from the lists"))
        failures += problems
    if failures:
        print()
        print("\n\n".join(failures))
        return 1
    for view in views.values():
        if view:
            shutil.rmtree(view, ignore_errors=True)
    print("every configure finds what it needs among its command's packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
