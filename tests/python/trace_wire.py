"""The tests write traces with examples/trace_builder.py (conftest.py puts it
on sys.path); this module holds the test fixtures built with it and passes
its record functions and codes on to the tests that import them from here."""
from trace_builder import *  # noqa: F401,F403
from trace_builder import Trace

# sum of 0..n-1 with n in slot 0, counted in a loop (slots: 1 i, 2 acc, 3 one, 4 cond)
SUM_LOOP = (Trace(params=1)
            .load_i64(1, 0).load_i64(2, 0).load_i64(3, 1)
            .label("loop")
            .binop(4, "lt", 1, 0)
            .jump_if_false(4, "done")
            .binop(2, "add", 2, 1)
            .binop(1, "add", 1, 3)
            .jump("loop")
            .label("done")
            .ret(2)
            .build())
