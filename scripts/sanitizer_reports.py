"""Reads the sanitizer report files of scripts/sanitize.sh and prints the ones
that concern lorix_core; exits 1 when there is any.

Every memory error and every undefined-behaviour report counts, whatever the
process. A leak counts when one of its allocation frames lies in lorix_core
(the module or the C++ test programs): leaks of programs that merely inherit
the preloaded runtime (git, the MPI daemon), of the interpreter and of NumPy
are not ours, and Open MPI's are suppressed by scripts/lsan.supp.

    python3 scripts/sanitizer_reports.py REPORT_DIR
"""
import re
import sys
from pathlib import Path

OURS = re.compile(r"lorix_core\.|/src/lorix/|/tests/cpp/")
LEAK_RECORD = re.compile(r"^(Direct|Indirect) leak of .*?(?=^\S|\Z)", re.M | re.S)


def relevant(text):
    """The parts of one report file that concern lorix_core."""
    if "ERROR: LeakSanitizer" not in text:
        return [text]  # a memory error or undefined behaviour
    head, _, leaks = text.partition("ERROR: LeakSanitizer")
    out = [head] if "ERROR: AddressSanitizer" in head or "runtime error" in head else []
    out += [m.group(0) for m in LEAK_RECORD.finditer(leaks) if OURS.search(m.group(0))]
    return out


def main(directory):
    found = 0
    for path in sorted(Path(directory).iterdir()):
        parts = relevant(path.read_text(errors="replace"))
        if parts:
            found += 1
            print(f"==== {path}", file=sys.stderr)
            print("\n".join(p.strip() for p in parts)[:8000], file=sys.stderr)
    if found:
        print(f"sanitizer_reports: {found} report file(s) about lorix_core in {directory}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
