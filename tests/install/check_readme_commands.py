#!/usr/bin/env python3
"""Every command the README gives its reader to run exists: each script is
in the tree and executable, each program one the build defines.

What counts as a command the README names:

- in a code block (lines indented four spaces after a blank line, or a
  fenced block): every command of every line, a line ended by "\\" joined
  with the next; commands are split at ";", "&", "|" and parentheses (so
  "$(date ...)" names date), and the command is the first word after any
  VAR=value words;
- in a code span (`...`, which may run over a line break): the commands
  found the same way whose word is a path below scripts/, .ci/ or build/,
  or that are followed by an option ("-x", "--xx"), and a span that is
  one word named as the project's programs are (ending in _sim or _cli,
  beginning with bench_ or zorvane-host).

"[...]" is usage notation for optional parts and is left out first. A
program given by a placeholder (<...>: build/<dir>/tests/<name>, where only
the tree's placeholder, as in build/<dir>/tests/rba_sim, leaves the program
named) or by a shell variable names no one program and is passed over;
paths that end in "/" (folders) and build/TREE alone (a build tree) are no
commands.

How each command is checked:

- scripts/..., .ci/... and any other relative path outside build/ (with
  or without "./"): a regular file of the source tree with its execute
  bits set, and, in a git checkout, recorded in git as executable (mode
  100755), so that a fresh clone can run it;
- build/TREE/PATH: PATH is a program the build defines at that place in a
  build tree (ninja's target list of the build tree the check runs from; the
  program need not be built);
- any other word: a program the build defines (anywhere in the build tree)
  or one found on PATH (cmake, ctest, openssl, ...: the scripts' package
  lists install them). A benchmark (bench_*) is a program of the build, or,
  in a build without the benchmarks, of a source bench/<name>.cpp (every
  bench/bench_*.cpp is one).

usage: check_readme_commands.py SOURCE_DIR BUILD_DIR [README]
"""

import os
import re
import shlex
import shutil
import stat
import subprocess
import sys

from check_trees import code_lines

SCRIPT_PREFIXES = ("scripts/", ".ci/")
PROGRAM_NAME = re.compile(r"^(?:[a-z][a-z0-9_]*_(?:sim|cli)|bench_[a-z0-9_]+|zorvane-host[a-z0-9_-]*)$")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
SEPARATORS = set(";&|()")


def split_readme(text):
    """(the lines of its code blocks, each line indented four spaces and
    blocks apart, the text outside code blocks)."""
    code, prose = [], []
    fenced = False
    previous_blank = True
    in_block = False
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            code.append("")
            prose.append("")
            previous_blank = False
            continue
        if fenced:
            code.append("    " + line)
            prose.append("")
            continue
        if line.startswith("    ") and line.strip() and (previous_blank or in_block):
            code.append(line)
            prose.append("")
            in_block = True
            previous_blank = False
            continue
        if line.strip():
            in_block = False
            code.append("")
        previous_blank = not line.strip()
        prose.append(line)
    return code, "\n".join(prose)


def commands(line):
    """(word, followed by an option) for each command of a shell line."""
    line = re.sub(r"\[[^\]]*\]", " ", line)
    line = re.sub(r"\d*>&\d*", " > ", line)  # 2>&1 is a redirection, not "&"
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|()")
    lexer.whitespace_split = True
    try:
        tokens = list(lexer)
    except ValueError:
        tokens = line.split()
    found, segment = [], []
    for token in tokens + [";"]:
        if token and set(token) <= SEPARATORS:
            words = segment
            while words and ASSIGNMENT.match(words[0]):
                words = words[1:]
            if words:
                found.append((words[0], len(words) > 1 and words[1].startswith("-")))
            segment = []
        else:
            segment.append(token)
    return found


def is_path_command(word):
    """A script, or a program in a build tree; not a folder."""
    word = word[2:] if word.startswith("./") else word
    if word.endswith("/"):
        return False
    if word.startswith("build/"):
        return len(word.split("/")) >= 3
    return word.startswith(SCRIPT_PREFIXES)


def named_commands(text):
    """Every command the README names, each once, in order of first mention."""
    code, prose = split_readme(text)
    found = []
    for line in code_lines(code):
        found += [word for word, _ in commands(line)]
    for span in re.findall(r"`([^`]+)`", prose):
        span = " ".join(span.split())
        if PROGRAM_NAME.match(span):
            found.append(span)
            continue
        found += [word for word, option in commands(span) if is_path_command(word) or option]
    seen, unique = set(), []
    for word in found:
        if word not in seen:
            seen.add(word)
            unique.append(word)
    return unique


def build_programs(build):
    """Paths (relative to the build tree) of the programs the build defines."""
    if not os.path.exists(os.path.join(build, "build.ninja")):
        return None
    out = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("ninja -t targets in %s: %s" % (build, out.stderr.strip()))
    programs = set()
    for line in out.stdout.splitlines():
        target, _, rule = line.rpartition(": ")
        if "_EXECUTABLE_LINKER__" in rule:
            programs.add(target)
    return programs


def git_mode(source, rel):
    if not os.path.isdir(os.path.join(source, ".git")) and not os.path.isfile(os.path.join(source, ".git")):
        return None
    out = subprocess.run(["git", "-C", source, "ls-files", "-s", "--", rel], capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        return None
    return out.stdout.split()[0]


def check(word, source, programs):
    """None when the command exists, else why not."""
    rel = word[2:] if word.startswith("./") else word
    below_tree = "/".join(rel.split("/")[2:]) if rel.startswith("build/") else rel
    if "<" in below_tree or "$" in word:
        return "passed over (a placeholder)"
    if os.path.isabs(rel):
        return None if os.access(rel, os.X_OK) and os.path.isfile(rel) else "no such program"
    if "/" in rel and not rel.startswith("build/"):
        path = os.path.join(source, rel)
        if not os.path.isfile(path):
            return "no such script in the tree"
        if not os.stat(path).st_mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH):
            return "the script is not executable"
        mode = git_mode(source, rel)
        if mode is not None and mode != "100755":
            return "git records the script as not executable (mode %s): a fresh clone cannot run it" % mode
        return None
    if rel.startswith("build/"):
        if below_tree in programs:
            return None
        return "the build defines no program %s in its tree" % below_tree
    if any(p.rsplit("/", 1)[-1] == rel for p in programs):
        return None
    if rel.startswith("bench_") and not any(p.startswith("bench/") for p in programs):
        if os.path.isfile(os.path.join(source, "bench", rel + ".cpp")):
            return None
    if shutil.which(rel):
        return None
    return "neither a program the build defines nor one on PATH"


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    readme = sys.argv[3] if len(sys.argv) == 4 else os.path.join(source, "README.md")
    programs = build_programs(build)
    if programs is None:
        print("%s is no Ninja build tree: its programs cannot be listed" % build)
        return 77
    with open(readme, encoding="utf-8") as f:
        names = named_commands(f.read())
    failures = []
    for word in names:
        why = check(word, source, programs)
        print("%-50s %s" % (word, "exists" if why is None else why))
        if why is not None and not why.startswith("passed over"):
            failures.append("%s: %s" % (word, why))
    if not names:
        failures.append("no command found in %s" % readme)
    if failures:
        print()
        print("commands the README names that are missing:")
        print("\n".join("  " + f for f in failures))
        return 1
    print("every command the README names exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
