"""What a failed assembly leaves behind: memory that runs out on one process
inside insert_submatrix, assemble or ImageContainer.assemble fails the call
with MemoryError on every process, and leaves one state, the same at every
point of failure.

insert_submatrix leaves the matrix unchanged and nothing of its own staged,
while blocks staged earlier with add_block stay staged. assemble applies
nothing and keeps every staged block, so that a second call applies each
once; the container does so image by image.

Each case is one job of three processes (failed_assembly_case.py) in which
one rank's address space is capped a few MiB above what it has mapped while
it makes the call; a hang fails the case at the timeout.
"""

import re

import pytest

from helpers import UNDER_SANITIZER, capped_job_result

PACKING = "out of memory while packing staged blocks"  # a sender, before anything moves
UNPACKING = "out of memory while unpacking received blocks"  # a receiver, after the exchange

INSERT_CHECKS = ["unchanged", "only add_block's block comes back", "retry"]
ASSEMBLE_CHECKS = ["unchanged", "retry applies each once", "nothing left staged"]
IMAGE_CHECKS = ["each image all or nothing", "retry applies each once", "nothing left staged"]

# (call, capped rank, headroom in MiB, what the message says after the
# call's name where it names the step that fails, or None where it names
# none). The assembly inside insert_submatrix goes by the outer name.
CASES = [
    *[("insert_submatrix", r, 36, PACKING) for r in range(3)],
    ("insert_submatrix", 1, 16, None),  # while staging its own blocks
    *[("insert_submatrix of one rank's rows", r, 68, UNPACKING) for r in range(3)],
    ("assemble", 0, 4, PACKING),
    ("assemble", 1, 8, None),  # the receive buffer
    ("assemble", 1, 20, UNPACKING),
    ("ImageContainer.assemble", 0, 12, PACKING),  # in the second image
    ("ImageContainer.assemble", 1, 28, UNPACKING),  # in the second image
]


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("call,capped,headroom,step", CASES, ids=[f"{c}-rank{r}-{h}MiB" for c, r, h, _ in CASES])
def test_a_failed_assembly_leaves_one_state(call, capped, headroom, step):
    result = capped_job_result("failed_assembly_case.py", [call, capped, headroom], timeout=180)
    outcomes = result["outcomes"]
    assert outcomes[0][0] == "MemoryError", outcomes[0]
    called = re.match(r"[\w.]+", call).group()  # the name the script calls it by
    message = outcomes[0][1]
    assert message.startswith(called + ": ") and f"rank {capped}" in message, message
    if step is not None:
        assert message == f"{called}: {step} (rank {capped})", message
    checks = (INSERT_CHECKS if call.startswith("insert_submatrix") else
              IMAGE_CHECKS if call.startswith("ImageContainer") else ASSEMBLE_CHECKS)
    assert {name: result[name] for name in checks} == dict.fromkeys(checks, True)
    if call.startswith("ImageContainer"):
        assert result["state"] == "first"  # the first image assembled, the second still staged
