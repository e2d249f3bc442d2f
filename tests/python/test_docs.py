"""The code blocks of docs/traces.md run as written."""
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs/traces.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", GUIDE.read_text(), flags=re.S | re.M)


def test_the_guide_has_its_examples():
    assert len(BLOCKS) >= 7


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_guide_block_runs(code, monkeypatch):
    monkeypatch.chdir(ROOT)          # the blocks find examples/ from the repository root
    monkeypatch.setattr(sys, "path", list(sys.path))
    exec(compile(code, str(GUIDE), "exec"), {"__name__": "guide"})
