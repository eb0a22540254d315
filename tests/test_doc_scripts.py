"""Runs every Python script of README.md and docs/guide.md as a user would.

Convention: each block fenced ```python is a whole script, run unchanged
under mpirun on 1 and 3 processes; it must exit 0 on every rank and print the
same non-empty output on both counts (so one process prints what the script
computes, and the same on any process count). A block is skipped as a
fragment only when the paragraph right before it contains the word
"fragment" (the text then says the block is not a whole script).
"""
import re

import pytest

from helpers import ROOT, run_python

DOCS = ["README.md", "docs/guide.md"]
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")


def _blocks(name):
    """(line of the opening fence, code, is a fragment) of each python block."""
    lines = (ROOT / name).read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, lang = opening.groups()
        end = i + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        if lang == "python":
            code = "\n".join(line[len(indent):] for line in lines[i + 1:end]) + "\n"
            before = i - 1
            while before >= 0 and not lines[before].strip():
                before -= 1
            paragraph = []
            while before >= 0 and lines[before].strip() and not FENCE.match(lines[before]):
                paragraph.append(lines[before])
                before -= 1
            found.append((i + 1, code, "fragment" in " ".join(paragraph).lower()))
        i = end + 1
    return found


def _scripts():
    params = []
    for name in DOCS:
        blocks = _blocks(name)
        assert blocks, f"{name} has no python block"
        for line, code, fragment in blocks:
            marks = [pytest.mark.skip(reason="a fragment, as the text before it says")] if fragment else []
            params.append(pytest.param(code, id=f"{name}:{line}", marks=marks))
    return params


def _output(code, nprocs, tmp_path):
    script = tmp_path / "script.py"
    script.write_text(code)
    proc = run_python([str(script)], nprocs=nprocs, timeout=180)
    assert proc.returncode == 0, (f"on {nprocs} process(es): exit {proc.returncode}\n"
                                  f"stdout:\n{proc.stdout[-4000:]}\nstderr:\n{proc.stderr[-4000:]}")
    return proc.stdout


@pytest.mark.parametrize("code", _scripts())
def test_script_runs_alike_on_1_and_3_processes(code, tmp_path):
    one = _output(code, 1, tmp_path)
    three = _output(code, 3, tmp_path)
    assert one.strip(), "the script prints nothing: it should print what it computes"
    assert three == one
