"""Judges a run of scripts/sanitize.sh: reads the test logs and the sanitizer
report files, prints the reports that concern lorix_core and every failure of
a sanitizer tool itself (apart from each other), and ends with the run's one
summary line. Exits 1 unless the run is clean.

A fault: a failed test; a memory error or undefined-behaviour report, whatever
the process; a leak one of whose allocation frames lies in lorix_core (the
module or the C++ test programs). Leaks of programs that merely inherit the
preloaded runtime (the MPI daemon), of the interpreter and of NumPy are not
ours, and Open MPI's are suppressed by scripts/lsan.supp.

A tool failure: a sanitizer that could not finish its own work in a process
(LeakSanitizer's tracer crashed, an internal check of the runtime failed), or
text in a report file that is neither of the above. The process went
unchecked, so the run fails too, saying that no fault was found there.

    python3 scripts/sanitizer_reports.py REPORT_DIR [--processes DIR]
        [--ctest LOG STATUS] [--pytest LOG STATUS]
"""
import argparse
import re
import sys
from pathlib import Path

OURS = re.compile(r"lorix_core\.|/src/lorix/|/tests/cpp/")
LEAK_RECORD = re.compile(r"^(Direct|Indirect) leak of .*?(?=^\S|\Z)", re.M | re.S)
LEAK_HEAD = re.compile(r"^==[^=\n]*==\d+==ERROR: LeakSanitizer: detected memory leaks$", re.M)
LEAK_SUMMARY = re.compile(r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.$", re.M)
FAULT = re.compile(r"ERROR: AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")
# What the runtimes print when they themselves fail.
TOOL_FAILURE = re.compile(r"Tracer caught signal \d+|has encountered a fatal error|CHECK failed"
                          r"|nested bug|Failed suspending threads|INTERNAL ERROR")
RULE = re.compile(r"^=+$")
WARNING = re.compile(r"^==[^=\n]*==\d+==WARNING: ")
REPORT_NAME = re.compile(r"^(asan|ubsan)\.(.+)\.(\d+)$")
LIMIT = 8000


def classify(text):
    """(faults, tool failures, warnings) of one report file, as text parts."""
    if FAULT.search(text):
        return [text], [], []  # a memory error or undefined behaviour: the whole report
    faults, failures, warnings, rest = [], [], [], []
    head = LEAK_HEAD.search(text)
    if head:
        end = LEAK_SUMMARY.search(text, head.end())
        stop = end.end() if end else len(text)
        faults += [m.group(0) for m in LEAK_RECORD.finditer(text, head.end(), stop) if OURS.search(m.group(0))]
        if not end:
            failures.append("the leak report ends without its summary line")
        text = text[:head.start()] + text[stop:]
    for line in text.splitlines():
        if not line.strip() or RULE.match(line) or LEAK_RECORD.match(line):
            continue
        (warnings if WARNING.match(line) else rest).append(line)
    if rest:
        label = "" if TOOL_FAILURE.search("\n".join(rest)) else "unrecognised report text:\n"
        failures.append(label + "\n".join(rest))
    return faults, failures, warnings


def read_processes(directory):
    """pid -> (parent pid, MPI rank, test, command) from the records of sitecustomize.py."""
    records = {}
    if directory and Path(directory).is_dir():
        for path in Path(directory).iterdir():
            fields = path.read_text(errors="replace").rstrip("\n").split("\t", 3)
            if path.name.isdigit() and len(fields) == 4:
                records[int(path.name)] = fields
    return records


def describe(path, records):
    """Names the process of a report file: executable, pid, rank, test and command."""
    m = REPORT_NAME.match(path.name)
    if not m:
        return path.name
    exe, pid = m.group(2), int(m.group(3))
    where = f"{exe}, pid {pid}"
    record = records.get(pid)
    if record is None:  # mpirun or a C++ test program: its ranks may say which test
        children = [r for r in records.values() if r[0] == str(pid)]
        if children:
            where += f", launched the ranks of test {children[0][2] or '?'}"
        return where
    _, rank, test, command = record
    if rank:
        where += f", rank {rank}"
    where += f", test {test}" if test else ", the pytest session itself (at exit, after its last test)" \
        if " -m pytest " in f" {command} " else ", started by no test"
    return f"{where}; command: {command[:300]}"


def scan(directory, records):
    """Prints the relevant reports; returns (fault files, tool failure files)."""
    faults = failures = 0
    for path in sorted(Path(directory).iterdir()):
        found, broken, warnings = classify(path.read_text(errors="replace"))
        for kind, parts in (("fault", found), ("sanitizer tool failure (no fault found; the process went unchecked)",
                                               broken)):
            if parts:
                print(f"==== {kind}: {path} ({describe(path, records)})", file=sys.stderr)
                print("\n".join(p.strip() for p in parts)[:LIMIT], file=sys.stderr)
        for line in warnings:
            print(f"note: {path.name} ({describe(path, records)}): {line}", file=sys.stderr)
        faults += bool(found)
        failures += bool(broken)
    return faults, failures


def ctest_result(log, status):
    """(what ran, what failed) of the ctest run."""
    m = re.findall(r"% tests passed(?:, (\d+) tests? failed)? out of (\d+)", read(log))
    if not m:
        return None, f"ctest gave no result (status {status})"
    failed, total = int(m[-1][0] or 0), int(m[-1][1])
    if failed:
        return f"{total} ctest", f"{failed} of {total} ctest failed"
    if status != 0:
        return f"{total} ctest", f"ctest exited {status}"
    if total == 0:
        return None, "no ctest case ran"
    return f"{total} ctest", None


def pytest_result(log, status):
    """(what ran, what failed) of the pytest run, from its closing line."""
    lines = [line for line in read(log).splitlines() if re.search(r"\d+ (passed|failed|error)", line)]
    if not lines:
        return None, f"pytest gave no result (status {status}; did a process die?)"
    counts = {word: int(n) for n, word in re.findall(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed)",
                                                     lines[-1])}
    passed = counts.get("passed", 0)
    ran = f"{passed} pytest" + (f", {counts['skipped']} skipped" if counts.get("skipped") else "")
    bad = counts.get("failed", 0) + counts.get("error", 0) + counts.get("errors", 0)
    if bad:
        return ran, f"{bad} pytest failed"
    if status != 0:
        return ran, f"pytest exited {status}"
    if passed == 0:
        return None, "no pytest test ran"
    return ran, None


def read(path):
    return Path(path).read_text(errors="replace") if path and Path(path).is_file() else ""


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("reports")
    parser.add_argument("--processes")
    parser.add_argument("--ctest", nargs=2, metavar=("LOG", "STATUS"))
    parser.add_argument("--pytest", nargs=2, metavar=("LOG", "STATUS"))
    args = parser.parse_args(argv)
    faults, failures = scan(args.reports, read_processes(args.processes))
    ran, problems = [], []
    for result, given in ((ctest_result, args.ctest), (pytest_result, args.pytest)):
        if given:
            what, problem = result(given[0], int(given[1]))
            ran += [what] if what else []
            problems += [problem] if problem else []
    if faults:
        problems.append(f"{faults} process(es) with a fault report")
    if failures:
        problems.append(f"{failures} process(es) with a sanitizer tool failure")
    if problems:
        print(f"sanitize: FAILED ({'; '.join(problems)}" + (f"; ran {', '.join(ran)})" if ran else ")"))
        return 1
    print(f"sanitize: clean ({', '.join(ran) or 'no test run given'})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
