"""Writing traces in the wire format from Python tests: one function per
instruction kind, each returning its record's bytes."""
import struct

ADD, SUB, MUL, DIV, REM, BITAND, BITOR, BITXOR, SHL, SHR, EQ, NE, LT, LE, GT, GE, AND, OR, MIN, MAX = range(20)
FLOORDIV = 20  # code 20: no name on the wire, floor division
NEG, NOT, BITNOT, ABS, EXP, LOG, SQRT, SIN, COS, TANH, SIGMOID, RELU = range(12)
F32, F64 = 9, 10  # element types of tensor instructions


def load_i64(dst, value):
    return struct.pack("<BHq", 0x01, dst, value)


def load_i32(dst, value):
    return struct.pack("<BHi", 0x02, dst, value)


def load_f64(dst, value):
    return struct.pack("<BHd", 0x03, dst, value)


def load_f32(dst, value):
    return struct.pack("<BHf", 0x04, dst, value)


def load_zero(dst):
    return struct.pack("<BH", 0x06, dst)


def load_bool(dst, value):
    return struct.pack("<BHB", 0x05, dst, 1 if value else 0)


def binop(dst, op, lhs, rhs):
    return struct.pack("<BHBHH", 0x10, dst, op, lhs, rhs)


def unop(dst, op, src):
    return struct.pack("<BHBH", 0x11, dst, op, src)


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


# Tensor element types (types::DType codes) and reduction kinds.
DT_I32, DT_I64, DT_U32, DT_U64, DT_F32, DT_F64 = 2, 3, 6, 7, 9, 10
R_SUM, R_MAX, R_MIN, R_MEAN = range(4)


def tensor_binop(dst, op, lhs, rhs, dtype, shape, rhs_shape=None, out_shape=None):
    """Element-wise dst[i] := lhs[i] op rhs[i]; the three slots hold buffer
    addresses; the rhs and out shapes default to `shape`."""
    lists = [shape, rhs_shape or shape, out_shape or shape]
    return struct.pack("<BHBHHBH", 0xA0, dst, op, lhs, rhs, dtype, len(shape)) + b"".join(
        struct.pack(f"<{len(x)}Q", *x) for x in lists)


def tensor_reduce(dst, op, src, axis, dtype, shape):
    return struct.pack("<BHBHQBH", 0xA1, dst, op, src, axis, dtype, len(shape)) + struct.pack(
        f"<{len(shape)}Q", *shape)


def tensor_matmul(dst, lhs, rhs, m, n, k, dtype, lhs_layout=0, rhs_layout=0):
    return struct.pack("<BHHHQQQBBB", 0xA2, dst, lhs, rhs, m, n, k, dtype, lhs_layout, rhs_layout)


def ret(src):
    return struct.pack("<BH", 0x70, src)


def ret_void():
    return b"\x71"


def nop():
    return b"\x00"


def trace(*records):
    return b"".join(records)


# sum of 0..n-1 with n in slot 0, counted in a loop (slots: 1 i, 2 acc, 3 one, 4 cond)
SUM_LOOP = trace(
    load_i64(1, 0),          # 0
    load_i64(2, 0),          # 1
    load_i64(3, 1),          # 2
    binop(4, LT, 1, 0),      # 3: cond = i < n
    jump_if_false(4, 3),     # 4: -> 8
    binop(2, ADD, 2, 1),     # 5
    binop(1, ADD, 1, 3),     # 6
    jump(-5),                # 7: -> 3
    ret(2),                  # 8
)
