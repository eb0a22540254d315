"""Judges a run of scripts/sanitize.sh: reads the test logs and the sanitizer
report files, prints the reports that concern lorix_core and every failure of
a sanitizer tool itself (apart from each other), and ends with the run's one
summary line. Exits 1 unless the run is clean.

A fault: a failed test; a memory error or undefined-behaviour report, whatever
the process; a leak one of whose allocation frames lies in lorix_core. A frame
lies there when it names the module with an offset inside one of the module's
loaded (PT_LOAD) segments, read from the module's ELF file, or when the
symbolizer placed it in a source file of ours (our module's or a C++ test
program's debug information, which covers only addresses inside them). Leaks
of programs that merely inherit the preloaded runtime, of the interpreter and
of NumPy are not ours, and Open MPI's are suppressed by scripts/lsan.supp
(mpirun itself runs without the runtime: scripts/sanitize_site/bin/mpirun).

A tool failure: a sanitizer that could not finish its own work in a process
(LeakSanitizer's tracer crashed, an internal check of the runtime failed),
text in a report file that is neither of the above, or a leak none of whose
frames is ours but one of which lies in no module: "<unknown module>" (a
library unloaded before the leak check, or a garbage address of the fast
unwinder), an offset past the segments of the module it names, or a frame in
a form not known here. Nobody can tell whose such a leak is. The process went
unchecked, so the run fails too, saying that no fault was found there.

    python3 scripts/sanitizer_reports.py REPORT_DIR [--processes DIR]
        [--ctest LOG STATUS] [--pytest LOG STATUS]
"""
import argparse
import functools
import re
import struct
import sys
from pathlib import Path

OUR_MODULE = re.compile(r"lorix_core\.")  # the file name of the extension module
OUR_SOURCE = re.compile(r"/src/lorix/|/tests/cpp/")
# One frame of a stack: "#3 0x7f.. in function file:line[:column]", "#3 0x7f..
# [in function] (module+0xoffset)" or "#3 0x7f.. (<unknown module>)".
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+(?P<rest>.*)$", re.M)
MODULE_FRAME = re.compile(r"\((?P<path>[^()]+)\+0x(?P<offset>[0-9a-f]+)\)$")
SOURCE_FRAME = re.compile(r" (?P<path>\S+):\d+(?::\d+)?$")
BUILD_ID = re.compile(r" \(BuildId: [0-9a-f]+\)$")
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


@functools.lru_cache(maxsize=None)
def loaded_segments(path):
    """The [start, end) ranges of a 64-bit ELF file's PT_LOAD segments, as
    offsets from its load bias (what a sanitizer frame adds to the module's
    name); empty when the file cannot be read as one."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2:
                return ()
            order = "<" if head[5] == 1 else ">"
            (phoff,) = struct.unpack_from(order + "Q", head, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return ()
    if phentsize < 56 or len(table) < phentsize * phnum:
        return ()
    segments = []
    for i in range(phnum):
        p_type, _, _, vaddr, _, _, memsz = struct.unpack_from(order + "IIQQQQQ", table, i * phentsize)
        if p_type == 1:  # PT_LOAD
            segments.append((vaddr, vaddr + memsz))
    return tuple(segments)


def frame_owner(rest):
    """"ours", "other" or "unattributed", for the text of a frame after its address."""
    rest = BUILD_ID.sub("", rest.rstrip())
    m = MODULE_FRAME.search(rest)
    if m:
        offset = int(m.group("offset"), 16)
        if not any(start <= offset < end for start, end in loaded_segments(m.group("path"))):
            return "unattributed"
        return "ours" if OUR_MODULE.match(Path(m.group("path")).name) else "other"
    m = SOURCE_FRAME.search(rest)
    if m:
        return "ours" if OUR_SOURCE.search(m.group("path")) else "other"
    return "unattributed"


def judge_leak(record):
    """"ours", "other" or "unattributed" for one leak record (a stack)."""
    owners = {frame_owner(m.group("rest")) for m in FRAME.finditer(record)}
    if "ours" in owners:
        return "ours"
    return "other" if owners == {"other"} else "unattributed"


def classify(text):
    """(faults, tool failures, warnings) of one report file, as text parts."""
    if FAULT.search(text):
        return [text], [], []  # a memory error or undefined behaviour: the whole report
    faults, failures, warnings, rest = [], [], [], []
    head = LEAK_HEAD.search(text)
    if head:
        end = LEAK_SUMMARY.search(text, head.end())
        stop = end.end() if end else len(text)
        unattributed = []
        for m in LEAK_RECORD.finditer(text, head.end(), stop):
            owner = judge_leak(m.group(0))
            (faults if owner == "ours" else unattributed if owner == "unattributed" else []).append(m.group(0))
        if unattributed:
            failures.append(f"{len(unattributed)} leak(s) with a frame in no module, so of no known owner:\n"
                            + "\n".join(unattributed))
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
    parent, rank, test, command = record
    if rank:
        where += f", rank {rank}"
    if test:
        where += f", test {test}"
    elif _is_pytest(command):
        where += ", the pytest session itself (at exit, after its last test)"
    elif parent.isdigit() and _is_pytest(records.get(int(parent), ("", "", "", ""))[3]):
        where += ", a worker of the pytest session (pytest-xdist; at exit, after its last test)"
    else:
        where += ", started by no test"
    return f"{where}; command: {command[:300]}"


def _is_pytest(command):
    return " -m pytest " in f" {command} "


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
