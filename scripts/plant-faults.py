#!/usr/bin/env python3
"""Plants one-line faults in a module, one at a time, and runs that module's tests against each.

    scripts/plant-faults.py MODULE [--faults N] [--seed S] [--build DIR] [--list]
    scripts/plant-faults.py --files a.cpp b.cpp --tests REGEX [...]

For every fault: the line is changed in the source (a comparison turned around, && and ||
swapped, a constant moved by one, true and false swapped, a call's result ignored...), the tests
of the module are built and run with CTest, the file is put back. A fault the tests do not see
is printed with its place and change: a behaviour no test pins down, or a change that makes no
difference (say which, and write the test for the first kind). Nothing is scored or counted.

The sources are restored after each fault and on Ctrl+C; run it on a clean tree (git status) so
that a leftover would show. Not part of CI: each fault rebuilds the module's tests (ccache keeps
that short) and runs them. Tests run inside a private network namespace when `unshare` can make
one (the tests use fixed loopback addresses).
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Module -> (sources, CTest name pattern of its tests, build targets).
MODULES = {
    "conference": (["call/Conference.cpp"], r"^(FacePhones|Conference|CallFlow)\.", ["call_tests"]),
    "concealment": (["audio/LossConcealment.cpp"], r"Concealment|Playout|VoiceExtras",
                    ["voice_tests", "voice_extras_e2e_tests"]),
    "playout": (["audio/VoicePlayout.cpp"], r"Playout|VoiceExtras|Receive", ["voice_tests"]),
    "jitter": (["audio/AdaptiveJitter.cpp"], r"Adaptive|Jitter|Playout", ["voice_tests"]),
    "echo": (["audio/EchoCanceller.cpp"], r"Echo|VoiceExtras", ["voice_tests"]),
    "hvnd-directory": (["server/DirectoryService.cpp"], r"^(DirectoryService|Hvnd|Presence|Login)",
                       ["server_tests"]),
    "directory-client": (["directory/CDirServer.cpp", "directory/DirReplies.cpp",
                          "directory/CReferral.cpp"], r"^(DirServer|DirReplies|Referral|Directory)",
                         ["directory_tests", "call_tests"]),
    "download": (["update/CDownload.cpp"], r"Download", ["update_tests"]),
    "updater": (["updater/UpdaterDlg.cpp"], r"Updater", ["updater_tests"]),
    "contacts": (["contacts/SpeedDialBook.cpp", "contacts/CSpeedDialDlg.cpp",
                  "contacts/NamesFile.cpp", "contacts/CMissedCallList.cpp",
                  "contacts/EmailRule.cpp"], r"^(SpeedDial|NamesFile|MissedCall|EmailRule|Directory"
                                             r"Window|NewName)", ["contacts_tests", "call_tests"]),
}

# One-line changes: (name, pattern, replacement). Each candidate place is one match on one line.
OPERATORS = [
    ("< to <=", r"(?<=\s)<(?=\s)", "<="),
    ("<= to <", r"<=", "<"),
    ("> to >=", r"(?<=\s)>(?=\s)", ">="),
    (">= to >", r">=", ">"),
    ("== to !=", r"==", "!="),
    ("!= to ==", r"!=", "=="),
    ("&& to ||", r"&&", "||"),
    ("|| to &&", r"\|\|", "&&"),
    ("true to false", r"\btrue\b", "false"),
    ("false to true", r"\bfalse\b", "true"),
    ("+ 1 to - 1", r"\+ 1\b", "- 1"),
    ("- 1 to + 1", r"- 1\b", "+ 1"),
    ("constant + 1", r"(?<![\w.])([2-9]|[1-9][0-9]+)(?![\w.])", None),
    ("condition negated", r"\bif \(", "if (!"),
    ("return false early", r"^(\s*)return true;", r"\1return false;"),
]


def skip_line(line):
    s = line.strip()
    return (not s or s.startswith("//") or s.startswith("#") or s.startswith("*")
            or "static_assert" in s or s.startswith("case ") and s.endswith(":"))


def candidates(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = []
    for n, line in enumerate(lines):
        if skip_line(line):
            continue
        code = line.split("//")[0]
        # Leave string literals alone.
        stripped = re.sub(r'"(\\.|[^"\\])*"', lambda m: " " * len(m.group(0)), code)
        for name, pattern, repl in OPERATORS:
            for m in re.finditer(pattern, stripped, flags=re.M):
                out.append((path, n, m.start(), m.end(), name, repl))
    return lines, out


def apply(lines, cand):
    path, n, start, end, name, repl = cand
    line = lines[n]
    old = line[start:end]
    if repl is None:
        new = str(int(old) + 1)
    else:
        new = re.sub(OPERATORS_BY_NAME[name], repl, old, count=1)
    changed = line[:start] + new + line[end:]
    if name == "condition negated":
        # if (!cond) -> the whole condition: close at the matching parenthesis.
        depth, i = 0, start + len("if (")
        body = line[start + len("if ("):]
        for j, ch in enumerate(body):
            if ch == "(":
                depth += 1
            elif ch == ")":
                if depth == 0:
                    changed = (line[:start] + "if (!(" + body[:j] + ")" + body[j:])
                    break
                depth -= 1
        else:
            return None
    return changed


OPERATORS_BY_NAME = {name: pattern for name, pattern, _ in OPERATORS}


def run(cmd, **kw):
    return subprocess.run(cmd, cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kw)


def netns_prefix():
    if shutil.which("unshare") and run(["unshare", "--net", "true"]).returncode == 0:
        return ["unshare", "--net", "sh", "-c", 'ip link set lo up 2>/dev/null; exec "$@"', "sh"]
    return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("module", nargs="?", choices=sorted(MODULES))
    ap.add_argument("--files", nargs="+", help="sources to plant faults in (instead of MODULE)")
    ap.add_argument("--tests", help="CTest name pattern of their tests (with --files)")
    ap.add_argument("--targets", nargs="+", default=["all"], help="build targets (with --files)")
    ap.add_argument("--faults", type=int, default=4, help="faults to plant (default 4)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--list", action="store_true", help="only show the faults that would be planted")
    args = ap.parse_args()
    if args.module:
        files, tests, targets = MODULES[args.module]
    elif args.files and args.tests:
        files, tests, targets = args.files, args.tests, args.targets
    else:
        ap.error("name a module, or give --files and --tests")

    sources, pool = {}, []
    for path in files:
        lines, cands = candidates(path)
        sources[path] = lines
        pool += cands
    rng = random.Random(args.seed)
    rng.shuffle(pool)
    chosen = []
    for cand in pool:
        if len(chosen) == args.faults:
            break
        changed = apply(sources[cand[0]], cand)
        if changed is not None and changed != sources[cand[0]][cand[1]]:
            chosen.append((cand, changed))

    prefix = netns_prefix()
    current = {}

    def restore(*_):
        for path, lines in current.items():
            with open(os.path.join(TOP, path), "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
        current.clear()

    def interrupted(*_):
        restore()
        sys.exit(130)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)

    for (path, n, _, _, name, _), changed in chosen:
        place = f"{path}:{n + 1}"
        print(f"{place}: {name}\n    - {sources[path][n].strip()}\n    + {changed.strip()}",
              flush=True)
        if args.list:
            continue
        lines = list(sources[path])
        lines[n] = changed
        current[path] = sources[path]
        with open(os.path.join(TOP, path), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        try:
            b = run(["cmake", "--build", args.build, "-j", str(args.jobs), "--target"] + targets)
            if b.returncode != 0:
                print("    -> does not build (no fault to test)", flush=True)
                continue
            t = run(prefix + ["env", "QT_QPA_PLATFORM=offscreen", "ctest", "--test-dir",
                              args.build, "-R", tests, "-j", str(args.jobs), "--timeout", "300",
                              "--output-on-failure"])
            if "No tests were found" in t.stdout:
                sys.exit(f"no test matches {tests!r}")
            if t.returncode == 0:
                print("    -> SURVIVES: the tests pass with this fault", flush=True)
            else:
                failed = [l.split(" - ")[-1].split(" (")[0].strip()
                          for l in t.stdout.split("\n") if re.search(r"\(Failed|\(Timeout", l)]
                print("    -> caught by " + ", ".join(failed[:4]), flush=True)
        finally:
            restore()
    # The build follows the restored sources again.
    if chosen and not args.list:
        run(["cmake", "--build", args.build, "-j", str(args.jobs), "--target"] + targets)


if __name__ == "__main__":
    main()
