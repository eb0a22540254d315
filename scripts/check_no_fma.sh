#!/usr/bin/env bash
# Fails when any object file of the library contains a fused multiply-add
# instruction: results must not depend on contraction.
set -euo pipefail
BUILD=${1:-build/pip}
objs=$(find "$BUILD" \( -path '*CMakeFiles/lorix.dir*' -o -path '*CMakeFiles/lorix_kernels_*.dir*' \) -name '*.o')
if [ -z "$objs" ]; then echo "check_no_fma: no object files under $BUILD" >&2; exit 1; fi
# grep finds nothing in a clean object: that must not fail the pipeline.
hits=$(for o in $objs; do objdump -d --no-show-raw-insn "$o" | { grep -Eio '\bv?fn?m(add|sub)[0-9a-z]*' || true; } | sed "s|^|$o: |"; done | sort -u | head -n 20)
if [ -n "$hits" ]; then echo "fused multiply-add instructions found:"; echo "$hits"; exit 1; fi
echo "check_no_fma: $(echo "$objs" | wc -w) object files, no fused multiply-add"
