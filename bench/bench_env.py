"""Where the benchmarks find the engine: build/dev/python (scripts/dev-test.sh
builds it) unless TARQUEL_BUILD_PYTHON points elsewhere. examples/ holds the
trace builder; tests/python the reference helpers they share with the tests."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_PY = os.environ.get("TARQUEL_BUILD_PYTHON", str(ROOT / "build/dev/python"))
sys.path.insert(0, BUILD_PY)
sys.path.insert(0, str(ROOT / "tests/python"))
sys.path.insert(0, str(ROOT / "examples"))
