"""Writing tarquel traces by name.

A trace is a list of instruction records in the engine's wire format
(docs/traces.md describes every record). This module writes them for you:

    from trace_builder import Trace

    t = Trace(params=1)              # slot 0 holds the argument n
    t.load_i64(1, 0)                 # i = 0
    t.load_i64(2, 0)                 # acc = 0
    t.load_i64(3, 1)                 # one = 1
    t.label("loop")
    t.binop(4, "lt", 1, 0)           # cond = i < n
    t.jump_if_false(4, "done")
    t.binop(2, "add", 2, 1)          # acc += i
    t.binop(1, "add", 1, 3)          # i += 1
    t.jump("loop")
    t.label("done")
    t.ret(2)
    kernel = t.compile()             # tarquel_engine.phase3_compile(t.build(), param_count=1)
    kernel.execute_int([10])         # 45

Jumps name labels; `build()` turns each into the offset the wire wants
(target index - own index - 1). Operations, element types, reductions and
layouts are given by name ("add", "f64", "sum", "row_major") or by code.
Records made elsewhere (for example by `_tarquel_core.serialize_instructions`)
join a trace through `records(bytes)`, which counts them so that labels stay
right.

The module-level functions (`load_i64(dst, value)`, `binop(dst, op, lhs,
rhs)`, ...) return one record's bytes each, for callers that concatenate
records themselves.
"""
import struct

# ---- Codes ---------------------------------------------------------------------

BINOPS = ("add", "sub", "mul", "div", "rem", "bitand", "bitor", "bitxor", "shl", "shr",
          "eq", "ne", "lt", "le", "gt", "ge", "and", "or", "min", "max")
UNOPS = ("neg", "not", "bitnot", "abs", "exp", "log", "sqrt", "sin", "cos", "tanh", "sigmoid", "relu")
REDUCTIONS = ("sum", "max", "min", "mean")
DTYPES = {"i8": 0, "i16": 1, "i32": 2, "i64": 3, "u8": 4, "u16": 5, "u32": 6, "u64": 7,
          "f32": 9, "f64": 10, "bf16": 11, "bool": 12}
LAYOUTS = {"row_major": 0, "col_major": 1}

ADD, SUB, MUL, DIV, REM, BITAND, BITOR, BITXOR, SHL, SHR, EQ, NE, LT, LE, GT, GE, AND, OR, MIN, MAX = range(20)
FLOORDIV = 20  # code 20: no name, floor division
NEG, NOT, BITNOT, ABS, EXP, LOG, SQRT, SIN, COS, TANH, SIGMOID, RELU = range(12)
DT_I32, DT_I64, DT_U32, DT_U64, DT_F32, DT_F64 = 2, 3, 6, 7, 9, 10
F32, F64 = DT_F32, DT_F64
R_SUM, R_MAX, R_MIN, R_MEAN = range(4)


def _code(value, names, what):
    """A code given by name (index in `names`, or value in a dict) or as an int."""
    if isinstance(value, int):
        return value
    try:
        return names[value] if isinstance(names, dict) else names.index(value)
    except (KeyError, ValueError):
        raise ValueError(f"unknown {what} {value!r}") from None


# ---- One record each -------------------------------------------------------------

def nop():
    return b"\x00"


def load_i64(dst, value):
    return struct.pack("<BHq", 0x01, dst, value)


def load_i32(dst, value):
    return struct.pack("<BHi", 0x02, dst, value)


def load_f64(dst, value):
    return struct.pack("<BHd", 0x03, dst, value)


def load_f32(dst, value):
    return struct.pack("<BHf", 0x04, dst, value)


def load_bool(dst, value):
    return struct.pack("<BHB", 0x05, dst, 1 if value else 0)


def load_zero(dst):
    return struct.pack("<BH", 0x06, dst)


def binop(dst, op, lhs, rhs):
    return struct.pack("<BHBHH", 0x10, dst, _code(op, BINOPS, "binop"), lhs, rhs)


def unop(dst, op, src):
    return struct.pack("<BHBH", 0x11, dst, _code(op, UNOPS, "unop"), src)


def move(dst, src):
    return struct.pack("<BHH", 0x20, dst, src)


def store(addr, value):
    return struct.pack("<BHH", 0x21, addr, value)


def load(dst, addr):
    return struct.pack("<BHH", 0x22, dst, addr)


def jump(offset):
    return struct.pack("<Bi", 0x30, offset)


def jump_if_false(cond, offset):
    return struct.pack("<BHi", 0x31, cond, offset)


def jump_if_true(cond, offset):
    return struct.pack("<BHi", 0x32, cond, offset)


def matmul(dst, lhs, rhs):
    return struct.pack("<BHHH", 0x91, dst, lhs, rhs)


def tensor_binop(dst, op, lhs, rhs, dtype, shape, rhs_shape=None, out_shape=None):
    """Element-wise dst[i] := lhs[i] op rhs[i]; the three slots hold buffer
    addresses; the rhs and out shapes default to `shape`."""
    lists = [shape, rhs_shape or shape, out_shape or shape]
    head = struct.pack("<BHBHHBH", 0xA0, dst, _code(op, BINOPS, "binop"), lhs, rhs,
                       _code(dtype, DTYPES, "dtype"), len(shape))
    return head + b"".join(struct.pack(f"<{len(x)}Q", *x) for x in lists)


def tensor_reduce(dst, op, src, axis, dtype, shape):
    head = struct.pack("<BHBHQBH", 0xA1, dst, _code(op, REDUCTIONS, "reduction"), src, axis,
                       _code(dtype, DTYPES, "dtype"), len(shape))
    return head + struct.pack(f"<{len(shape)}Q", *shape)


def tensor_matmul(dst, lhs, rhs, m, n, k, dtype, lhs_layout="row_major", rhs_layout="row_major"):
    return struct.pack("<BHHHQQQBBB", 0xA2, dst, lhs, rhs, m, n, k, _code(dtype, DTYPES, "dtype"),
                       _code(lhs_layout, LAYOUTS, "layout"), _code(rhs_layout, LAYOUTS, "layout"))


def ret(src):
    return struct.pack("<BH", 0x70, src)


def ret_void():
    return b"\x71"


def trace(*records):
    return b"".join(records)


# Record lengths by opcode; TensorBinOp and TensorReduce add 24 and 8 bytes per
# shape entry (their entry count is the u16 at offset 9 and 15).
_LENGTHS = {0x00: 1, 0x01: 11, 0x02: 7, 0x03: 11, 0x04: 7, 0x05: 4, 0x06: 3, 0x10: 8, 0x11: 6, 0x12: 6,
            0x20: 5, 0x21: 5, 0x22: 5, 0x30: 5, 0x31: 7, 0x32: 7, 0x33: 43, 0x40: 8, 0x50: 7, 0x60: 4,
            0x61: 3, 0x70: 3, 0x71: 1, 0x72: 11, 0x73: 11, 0x74: 11, 0x80: 9, 0x81: 15, 0x82: 17,
            0x90: 7, 0x91: 7, 0xA2: 34}


def record_length(data, pos=0):
    """Length of the record starting at data[pos]; ValueError when it is not one."""
    op = data[pos]
    if op == 0xA0 and len(data) - pos >= 11:
        return 11 + 24 * struct.unpack_from("<H", data, pos + 9)[0]
    if op == 0xA1 and len(data) - pos >= 17:
        return 17 + 8 * struct.unpack_from("<H", data, pos + 15)[0]
    if op not in _LENGTHS:
        raise ValueError(f"byte 0x{op:02x} at offset {pos} starts no record")
    return _LENGTHS[op]


def count_records(data):
    pos = count = 0
    while pos < len(data):
        pos += record_length(data, pos)
        count += 1
    if pos != len(data):
        raise ValueError("the last record is cut short")
    return count


def addresses(*arrays):
    """Buffer addresses of numpy arrays (or anything with .ctypes.data), to
    pass as integer arguments. The arrays must outlive the call.

    The engine reads and writes a buffer as consecutive elements of the type
    the call names (a "f32" instruction or function: np.float32), from the
    address on. A strided view (a[::2], a[::-1]) or a transpose is not laid
    out that way: an array with `.flags` that is not C-contiguous is refused
    with a ValueError naming its position (from 1). Nothing checks the
    element type: a float64 array given to an f32 kernel gives wrong numbers
    without an error."""
    for position, a in enumerate(arrays, 1):
        flags = getattr(a, "flags", None)
        if flags is not None and not flags.c_contiguous:
            raise ValueError(f"addresses: argument {position} is not C-contiguous (a strided view or a "
                             f"transpose); pass np.ascontiguousarray(array) in its place")
    return [a.ctypes.data for a in arrays]


# ---- The builder -------------------------------------------------------------------

class _Jump:
    def __init__(self, kind, cond, label):
        self.kind, self.cond, self.label = kind, cond, label


class Trace:
    """A trace under construction. Every instruction method appends one
    record and returns the trace, so calls can be chained; jumps take label
    names, resolved by build()."""

    def __init__(self, params=0):
        self.params = params  # slots 0 .. params-1 receive the arguments
        self._parts = []      # (bytes, record count), or a _Jump
        self._labels = {}
        self._count = 0

    def __len__(self):
        return self._count

    def _add(self, record, count=1):
        self._parts.append((record, count))
        self._count += count
        return self

    def _jump(self, kind, cond, label):
        self._parts.append(_Jump(kind, cond, label))
        self._count += 1
        return self

    def label(self, name):
        """Names the index of the next instruction (the end of the trace
        when nothing follows: a jump there returns 0)."""
        if name in self._labels:
            raise ValueError(f"label {name!r} defined twice")
        self._labels[name] = self._count
        return self

    def records(self, data):
        """Appends wire records made elsewhere (one or more, whole)."""
        return self._add(bytes(data), count_records(data))

    def nop(self):
        return self._add(nop())

    def load_i64(self, dst, value):
        return self._add(load_i64(dst, value))

    def load_i32(self, dst, value):
        return self._add(load_i32(dst, value))

    def load_f64(self, dst, value):
        return self._add(load_f64(dst, value))

    def load_f32(self, dst, value):
        return self._add(load_f32(dst, value))

    def load_bool(self, dst, value):
        return self._add(load_bool(dst, value))

    def load_zero(self, dst):
        return self._add(load_zero(dst))

    def binop(self, dst, op, lhs, rhs):
        return self._add(binop(dst, op, lhs, rhs))

    def unop(self, dst, op, src):
        return self._add(unop(dst, op, src))

    def move(self, dst, src):
        return self._add(move(dst, src))

    def load(self, dst, addr):
        return self._add(load(dst, addr))

    def store(self, addr, value):
        return self._add(store(addr, value))

    def jump(self, label):
        return self._jump(jump, None, label)

    def jump_if_false(self, cond, label):
        return self._jump(jump_if_false, cond, label)

    def jump_if_true(self, cond, label):
        return self._jump(jump_if_true, cond, label)

    def tensor_binop(self, dst, op, lhs, rhs, dtype, shape, rhs_shape=None, out_shape=None):
        return self._add(tensor_binop(dst, op, lhs, rhs, dtype, shape, rhs_shape, out_shape))

    def tensor_reduce(self, dst, op, src, axis, dtype, shape):
        return self._add(tensor_reduce(dst, op, src, axis, dtype, shape))

    def tensor_matmul(self, dst, lhs, rhs, m, n, k, dtype, lhs_layout="row_major", rhs_layout="row_major"):
        return self._add(tensor_matmul(dst, lhs, rhs, m, n, k, dtype, lhs_layout, rhs_layout))

    def ret(self, src):
        return self._add(ret(src))

    def ret_void(self):
        return self._add(ret_void())

    def build(self):
        """The wire bytes, every jump's label turned into its offset."""
        out, index = [], 0
        for part in self._parts:
            if isinstance(part, _Jump):
                if part.label not in self._labels:
                    raise ValueError(f"jump to undefined label {part.label!r}")
                offset = self._labels[part.label] - index - 1
                out.append(part.kind(offset) if part.cond is None else part.kind(part.cond, offset))
                index += 1
            else:
                out.append(part[0])
                index += part[1]
        return b"".join(out)

    def compile(self):
        """tarquel_engine.phase3_compile of this trace with its parameter count."""
        import tarquel_engine
        return tarquel_engine.phase3_compile(self.build(), param_count=self.params)
