import os
import pathlib
import sys

# The SSA pass driver verifies the form after every pass in the test runs
# (read once, when the engine first compiles).
os.environ.setdefault("TQ_SSA_CHECKS", "1")

# The trace builder the demo and the benchmarks use.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

# Developer runs point at a build tree; CI tests the installed modules.
for var in ("TARQUEL_BUILD_PYTHON", "TARQUEL_BINDTEST_DIR"):
    d = os.environ.get(var)
    if d and d not in sys.path:
        sys.path.insert(0 if var == "TARQUEL_BUILD_PYTHON" else len(sys.path), d)
