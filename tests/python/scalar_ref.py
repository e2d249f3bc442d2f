"""A small Python model of scalar traces, for tests that compare compiled code
with what a trace means.

A program is a list of tuples:
    ("i64", dst, v) ("i32", dst, v) ("f64", dst, v) ("f32", dst, v) ("bool", dst, v) ("zero", dst)
    ("bin", dst, op, lhs, rhs) ("un", dst, op, src) ("mov", dst, src)
    ("st", addr, value) ("ld", dst, addr)     (slot-to-slot copies)
    ("jmp", off) ("jf", cond, off) ("jt", cond, off) ("ret", src) ("retv",)
`encode` gives its wire bytes, `run` its result: an int, a float, or the
exception class DivisionByZero. Integers are signed 64-bit and wrap; a float
slot holds a Python float (an F32 one an F32, rounded to single precision). Programs given to `run` keep every slot in one
class (integer or float), so a value's Python type is its slot's class.
"""
import math
import struct

import trace_wire as w

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


class DivisionByZero(Exception):
    pass


def wrap(x):
    x &= 2**64 - 1
    return x - 2**64 if x >= 2**63 else x


class F32(float):
    """A value of an F32 slot."""


def f32(x):
    """x rounded to single precision (overflowing to an infinity)."""
    if math.isnan(x) or math.isinf(x):
        return F32(x)
    try:
        return F32(struct.unpack("<f", struct.pack("<f", x))[0])
    except OverflowError:
        return F32(math.copysign(math.inf, x))


def _tdiv(a, b):
    q = abs(a) // abs(b)
    return wrap(q if (a < 0) == (b < 0) else -q)


def _int_binop(op, a, b):
    if op in (w.DIV, w.REM, w.FLOORDIV) and b == 0:
        raise DivisionByZero
    return {
        w.ADD: lambda: wrap(a + b),
        w.SUB: lambda: wrap(a - b),
        w.MUL: lambda: wrap(a * b),
        w.DIV: lambda: _tdiv(a, b),
        w.REM: lambda: 0 if b == -1 else wrap(a - _tdiv(a, b) * b),
        w.BITAND: lambda: a & b,
        w.BITOR: lambda: a | b,
        w.BITXOR: lambda: a ^ b,
        w.SHL: lambda: wrap(a << (b % 64)),
        w.SHR: lambda: a >> (b % 64),
        w.EQ: lambda: int(a == b),
        w.NE: lambda: int(a != b),
        w.LT: lambda: int(a < b),
        w.LE: lambda: int(a <= b),
        w.GT: lambda: int(a > b),
        w.GE: lambda: int(a >= b),
        w.AND: lambda: int(a != 0 and b != 0),
        w.OR: lambda: int(a != 0 or b != 0),
        w.MIN: lambda: min(a, b),
        w.MAX: lambda: max(a, b),
        w.FLOORDIV: lambda: wrap(a // b),
    }[op]()


def _fdiv(a, b):
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _float_binop(op, a, b):
    nan = math.isnan(a) or math.isnan(b)
    if op in (w.MIN, w.MAX):
        return math.nan if nan else (min(a, b) if op == w.MIN else max(a, b))
    return {
        w.ADD: lambda: a + b,
        w.SUB: lambda: a - b,
        w.MUL: lambda: a * b,
        w.DIV: lambda: _fdiv(a, b),
        w.EQ: lambda: int(a == b),
        w.NE: lambda: int(a != b),
        w.LT: lambda: int(a < b),
        w.LE: lambda: int(a <= b),
        w.GT: lambda: int(a > b),
        w.GE: lambda: int(a >= b),
    }[op]()


def _sigmoid(x):
    try:
        return 1.0 / (1.0 + math.exp(-x))
    except OverflowError:
        return 0.0


def _float_unop(op, x):
    def guard(f):
        try:
            return f(x)
        except (ValueError, OverflowError):
            return {w.EXP: math.inf, w.LOG: -math.inf if x == 0 else math.nan}.get(op, math.nan)
    return {
        w.NEG: lambda: -x,
        w.ABS: lambda: abs(x),
        w.EXP: lambda: guard(math.exp),
        w.LOG: lambda: guard(math.log),
        w.SQRT: lambda: guard(math.sqrt),
        w.SIN: lambda: guard(math.sin),
        w.COS: lambda: guard(math.cos),
        w.TANH: lambda: math.tanh(x),
        w.SIGMOID: lambda: _sigmoid(x),
        w.RELU: lambda: x if x > 0.0 or math.isnan(x) else 0.0,
    }[op]()


def _unop(op, x):
    if isinstance(x, F32):
        if op == w.SIGMOID:  # every step in single precision: exp(-x) may overflow to inf
            return f32(1.0 / f32(1.0 + f32(_float_unop(w.EXP, -x))))
        return f32(_float_unop(op, x))
    if isinstance(x, float):
        return _float_unop(op, x)
    if op >= w.EXP and op != w.RELU:  # integer operand: computed in double
        return _float_unop(op, float(x))
    return {
        w.NEG: lambda: wrap(-x),
        w.NOT: lambda: int(x == 0),
        w.BITNOT: lambda: ~x,
        w.ABS: lambda: wrap(abs(x)),
        w.RELU: lambda: max(x, 0),
    }[op]()


def run(prog, args=(), max_steps=10**7):
    slots = dict(enumerate(args))
    pc, steps = 0, 0
    while pc < len(prog):
        steps += 1
        assert steps <= max_steps, "reference run does not end"
        ins = prog[pc]
        kind, nxt = ins[0], pc + 1
        if kind in ("i64", "i32"):
            slots[ins[1]] = ins[2]
        elif kind == "f64":
            slots[ins[1]] = float(ins[2])
        elif kind == "f32":
            slots[ins[1]] = f32(ins[2])
        elif kind == "bool":
            slots[ins[1]] = int(bool(ins[2]))
        elif kind == "zero":
            slots[ins[1]] = 0
        elif kind == "bin":
            _, dst, op, lhs, rhs = ins
            a, b = slots.get(lhs, 0), slots.get(rhs, 0)
            if isinstance(a, F32) and isinstance(b, F32):
                r = _float_binop(op, a, b)
                slots[dst] = f32(r) if isinstance(r, float) else r
            elif isinstance(a, float) or isinstance(b, float):
                slots[dst] = _float_binop(op, float(a), float(b))
            else:
                slots[dst] = _int_binop(op, a, b)
        elif kind == "un":
            slots[ins[1]] = _unop(ins[2], slots.get(ins[3], 0))
        elif kind in ("mov", "st", "ld"):
            slots[ins[1]] = slots.get(ins[2], 0)
        elif kind == "jmp":
            nxt = pc + 1 + ins[1]
        elif kind in ("jf", "jt"):
            if (slots.get(ins[1], 0) != 0) == (kind == "jt"):
                nxt = pc + 1 + ins[2]
        elif kind == "ret":
            return slots.get(ins[1], 0)
        elif kind == "retv":
            return 0
        pc = nxt
    return 0


_ENCODERS = {
    "i64": w.load_i64, "i32": w.load_i32, "f64": w.load_f64, "f32": w.load_f32, "bool": w.load_bool,
    "zero": w.load_zero, "bin": w.binop, "un": w.unop, "mov": w.move, "st": w.store, "ld": w.load, "jmp": w.jump,
    "jf": w.jump_if_false, "jt": w.jump_if_true, "ret": w.ret, "retv": w.ret_void,
}


def encode(prog):
    return b"".join(_ENCODERS[ins[0]](*ins[1:]) for ins in prog)


# ---- Seeded random programs ----------------------------------------------------

INT_SLOTS, F_SLOTS, F32_SLOTS = range(0, 12), range(12, 16), range(16, 20)
INT_OPS = [w.ADD, w.SUB, w.MUL, w.DIV, w.REM, w.BITAND, w.BITOR, w.BITXOR, w.SHL, w.SHR, w.EQ, w.NE, w.LT, w.LE,
           w.GT, w.GE, w.AND, w.OR, w.MIN, w.MAX, w.FLOORDIV]
F_OPS = [w.ADD, w.SUB, w.MUL, w.DIV, w.MIN, w.MAX]
CMP_OPS = [w.EQ, w.NE, w.LT, w.LE, w.GT, w.GE]
INT_CONSTS = [0, 1, -1, 2, 3, 7, -8, 63, 64, 2**31, 2**40 + 5, I64_MIN, I64_MAX]
PARAMS = 8  # slots 0-7 are the arguments


def random_program(rng, loops=True):
    """Straight-line code with forward branches and, when `loops`, at most one
    counted loop. Integer slots 0-11 (0-7 the arguments), F64 slots 12-15,
    F32 slots 16-19, the loop's own slots 20-23. Float slots are written
    before the first branch and only by float operations of their own
    precision, so each slot keeps one class."""
    prog = [("i64", s, rng.choice(INT_CONSTS)) for s in range(8, 12)]
    prog += [("f64", s, rng.choice([0.5, -1.25, 3.0, 1e10, -0.0078125, 0.0])) for s in F_SLOTS]
    prog += [("f32", s, rng.choice([0.5, -1.25, 3.0, -2.0, 100.0])) for s in F32_SLOTS]
    ints, dsts = list(INT_SLOTS), list(INT_SLOTS[2:])

    def op():
        r = rng.random()
        if r < 0.35:
            return ("bin", rng.choice(dsts), rng.choice(INT_OPS), rng.choice(ints), rng.choice(ints))
        if r < 0.5:
            return ("bin", rng.choice(F_SLOTS), rng.choice(F_OPS), rng.choice(F_SLOTS),
                    rng.choice(list(F_SLOTS) + ints + list(F32_SLOTS)))
        if r < 0.6:
            return ("bin", rng.choice(F32_SLOTS), rng.choice([w.ADD, w.SUB, w.MUL, w.DIV]), rng.choice(F32_SLOTS),
                    rng.choice(F32_SLOTS))
        if r < 0.7:
            src = rng.choice([F_SLOTS, F32_SLOTS])
            return ("bin", rng.choice(dsts), rng.choice(CMP_OPS), rng.choice(src), rng.choice(src))
        if r < 0.78:
            return ("un", rng.choice(dsts), rng.choice([w.NEG, w.NOT, w.BITNOT, w.ABS, w.RELU]), rng.choice(ints))
        if r < 0.84:
            return ("un", rng.choice(F32_SLOTS), rng.choice([w.NEG, w.ABS, w.EXP, w.SIN, w.SQRT, w.TANH, w.SIGMOID]),
                    rng.choice(F32_SLOTS))
        if r < 0.9:
            return ("un", rng.choice(F_SLOTS), rng.choice([w.NEG, w.ABS, w.EXP, w.SIN, w.COS, w.TANH, w.SIGMOID,
                                                          w.RELU]), rng.choice(F_SLOTS))
        if r < 0.95:
            return (rng.choice(["mov", "st", "ld"]), rng.choice(dsts), rng.choice(ints))
        if r < 0.97:
            return ("zero", rng.choice(dsts))
        return (rng.choice(["bool", "i32"]), rng.choice(dsts), rng.choice([0, 1, -5, 2**31 - 1]))

    for _ in range(rng.randint(3, 15)):
        if rng.random() < 0.2:  # skip the next few instructions when a slot is zero (or not)
            body = [op() for _ in range(rng.randint(1, 3))]
            prog += [(rng.choice(["jf", "jt"]), rng.choice(ints), len(body)), *body]
        else:
            prog.append(op())
    if loops and rng.random() < 0.6:
        body = [op() for _ in range(rng.randint(1, 4))]
        prog += [("i64", 20, 0), ("i64", 21, rng.randint(0, 40)), ("i64", 22, 1),
                 ("bin", 23, w.LT, 20, 21), ("jf", 23, len(body) + 2), *body, ("bin", 20, w.ADD, 20, 22),
                 ("jmp", -(len(body) + 4))]
    prog.append(("ret", rng.choice([rng.choice(ints), rng.choice(F_SLOTS), rng.choice(F32_SLOTS)])))
    return prog


def float_program_with_params(rng):
    """A float trace with parameters, for comparing a trace with a rewritten
    copy (no model of its meaning): p = 1 to 4 parameters in slots 0..p-1,
    some integers the trace reads, some dead on entry that take an F64 first;
    slots p..p+5 hold F64, F32 or integers, and about a third of the F64 ones
    are accumulators without a load (they start at +0.0); in half of the
    traces the operations run in a counted loop (slots 40-43). Returns (p,
    program)."""
    p = rng.randint(1, 4)
    n = p + rng.randint(2, 6)
    plan = {s: ("f64" if rng.random() < 0.4 else "int") if s < p else rng.choice(["f64", "f64", "f32", "int"])
            for s in range(n)}
    plan[n - 1] = "f64"
    prog, unloaded = [], set()
    for s, c in plan.items():
        if s < p and c == "int":
            continue
        if s >= p and c == "f64" and s != n - 1 and rng.random() < 0.35:
            unloaded.add(s)
        elif c == "int":
            prog.append(("i64", s, rng.randint(-5, 9)))
        else:
            prog.append((c, s, rng.choice([2.0, 3.0, 0.5, -1.25])))
    of = lambda c: [s for s in range(n) if plan[s] == c]  # noqa: E731
    ints, f64s, f32s = of("int"), of("f64"), of("f32")
    prog += [("bin", s, w.ADD, s, n - 1) for s in sorted(unloaded)]
    body = []
    for _ in range(rng.randint(1, 8)):
        r = rng.random()
        if r < 0.55:
            d = rng.choice(f64s)
            a = d if rng.random() < 0.3 else rng.choice(f64s + ints)
            body.append(("bin", d, rng.choice([w.ADD, w.SUB, w.MUL, w.MIN, w.MAX]), a, rng.choice(f64s)))
        elif r < 0.7 and f32s:
            body.append(("bin", rng.choice(f32s), rng.choice([w.ADD, w.MUL]), rng.choice(f32s), rng.choice(f32s)))
        elif r < 0.85 and ints:
            body.append(("bin", rng.choice(ints), rng.choice([w.ADD, w.SUB, w.MUL]), rng.choice(ints),
                         rng.choice(ints)))
        else:
            body.append(("un", rng.choice(f64s), rng.choice([w.NEG, w.ABS, w.SQRT, w.EXP]), rng.choice(f64s)))
    if rng.random() < 0.5:
        prog += [("i64", 40, 0), ("i64", 41, rng.choice([3, 9, 40, 70])), ("i64", 42, 1),
                 ("bin", 43, w.LT, 40, 41), ("jf", 43, len(body) + 2), *body, ("bin", 40, w.ADD, 40, 42),
                 ("jmp", -(len(body) + 4))]
    else:
        prog += body
    prog.append(("ret", rng.choice(f64s)))
    return p, prog
