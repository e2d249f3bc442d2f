"""The Python code blocks of README.md and docs/ run as written, as a
reader runs them: each in a fresh interpreter started in a directory outside
the repository, which finds the modules and the trace builder where they are
installed (or in the build tree under test), never through the repository."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", ROOT / "docs/traces.md", ROOT / "docs/raw_addresses.md"]


def blocks(path):
    return re.findall(r"^```python\n(.*?)^```", path.read_text(), flags=re.S | re.M)


CASES = [(doc, i, code) for doc in DOCS for i, code in enumerate(blocks(doc))]


def test_the_docs_have_their_examples():
    assert len(blocks(DOCS[0])) >= 1 and len(blocks(DOCS[1])) >= 10


def reader_env():
    """The environment of a reader's shell: the interpreter under test and
    nothing of the repository on the path. A developer build stands in for
    the installed modules."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if os.environ.get("TARQUEL_BUILD_PYTHON"):
        env["PYTHONPATH"] = os.environ["TARQUEL_BUILD_PYTHON"]
    return env


@pytest.mark.parametrize("doc, index, code", CASES, ids=[f"{d.name}-block{i}" for d, i, _ in CASES])
def test_doc_block_runs_outside_the_repository(doc, index, code, tmp_path):
    script = tmp_path / f"{doc.stem}_block{index}.py"
    script.write_text(code)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=reader_env(),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"{doc.name} block {index} failed:\n{run.stdout}\n{run.stderr}"
