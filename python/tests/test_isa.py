"""The cap on the instruction set, HMMPOST_ISA, as the package sees it."""
import os
import subprocess
import sys

import numpy as np
import pytest

import hmmpost


def run_with_cap(value, code):
    env = dict(os.environ, HMMPOST_ISA=value)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


@pytest.mark.parametrize("cap", ["generic", "avx2", "avx512"])
def test_every_cap_gives_the_same_bits(cap):
    code = ("import hmmpost, numpy as np\n"
            "m = hmmpost.Model.random(16, 5, seed=3)\n"
            "x, _ = m.sample(2000, seed=4)\n"
            "print(hmmpost.instruction_set())\n"
            "print(m.posterior(x).tobytes().hex()[:4000], repr(m.score(x)))\n")
    capped = run_with_cap(cap, code)
    assert capped.returncode == 0, capped.stderr
    name, table = capped.stdout.split("\n", 1)
    assert name in ("generic", "avx2", "avx512")
    if cap == "generic":
        assert name == "generic"
    m = hmmpost.Model.random(16, 5, seed=3)
    x, _ = m.sample(2000, seed=4)
    assert table.strip() == f"{m.posterior(x).tobytes().hex()[:4000]} {m.score(x)!r}"


def test_a_cap_that_names_no_instruction_set_is_refused_at_import():
    result = run_with_cap("sse9", "import hmmpost")
    assert result.returncode != 0
    assert "HMMPOST_ISA=sse9: not an instruction set (generic, avx2 or avx512)" in result.stderr
