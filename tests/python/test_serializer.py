"""serialize_instructions: instruction tuples to trace wire bytes.

Expected records are written by hand from the wire layout: opcode byte, then
the fields little-endian in declaration order.
"""
import pytest

import _tarquel_core as core

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None


def u16(x):
    return x.to_bytes(2, "little").hex()


def u64(x):
    return x.to_bytes(8, "little").hex()


class TupleSub(tuple):
    pass


RECORDS = [
    ([], ""),
    ([("nop",)], "00"),
    ([("nop", 1, 2)], "00"),  # extra items are ignored
    ([TupleSub(("return", 7))], "70" + u16(7)),
    ([("load_i64", 0, 5), ("binop", 2, "add", 0, 1), ("return", 2)],
     "01 0000 0500000000000000" "10 0200 00 0000 0100" "70 0200"),
    ([("load_i64", 9, -2)], "01 0900 feffffffffffffff"),
    ([("load_i32", 0, -2**31)], "02 0000 00000080"),
    ([("load_f64", 1, 1.0)], "03 0100 000000000000f03f"),
    ([("load_f64", 1, 2)], "03 0100 0000000000000040"),  # an int is a float operand
    ([("load_f32", 0, 1e40)], "04 0000 0000807f"),  # beyond single range: +inf
    ([("load_f32", 0, 0.1)], "04 0000 cdcccc3d"),  # rounded to nearest single
    ([("load_bool", 3, True), ("load_bool", 4, False)], "05 0300 01" "05 0400 00"),
    ([("binop", 2, "matmul", 0, 1)], "91 0200 0000 0100"),
    ([("binop", 4, "max", 5, 6)], "10 0400 13 0500 0600"),
    ([("binop", 4, "and", 5, 6)], "10 0400 10 0500 0600"),
    ([("unop", 1, "relu", 2), ("unop", 1, "neg", 2)], "11 0100 0b 0200" "11 0100 00 0200"),
    ([("move", 1, 2), ("store", 3, 4), ("load", 5, 65535)],
     "20 0100 0200" "21 0300 0400" "22 0500 ffff"),
    ([("tensor_binop", 1, "mul", 2, 3, "float32", [2, 3], (2, 3), [2, 3])],
     "a0 0100 02 0200 0300 09 0200" + u64(2) + u64(3) + u64(2) + u64(3) + u64(2) + u64(3)),
    ([("tensor_binop", 1, "max", 2, 3, "bool", [], [], [])], "a0 0100 13 0200 0300 0c 0000"),
    ([("tensor_reduce", 1, "mean", 2, 1, "int8", [4, 5])],
     "a1 0100 03 0200" + u64(1) + "00 0200" + u64(4) + u64(5)),
    ([("tensor_matmul", 1, 2, 3, 4, 5, 2**64 - 1, "bf16", "row_major", "ColMajor")],
     "a2 0100 0200 0300" + u64(4) + u64(5) + u64(2**64 - 1) + "0b 00 01"),
]


@pytest.mark.parametrize("instrs,hexbytes", RECORDS)
def test_records(instrs, hexbytes):
    out = core.serialize_instructions(instrs)
    assert type(out) is bytes
    assert out.hex() == hexbytes.replace(" ", "")


def test_keyword_and_any_sequence():
    assert core.serialize_instructions(instrs=(("nop",),)) == b"\x00"


DTYPES = {0: ("i8", "int8"), 1: ("i16", "int16"), 2: ("i32", "int32"), 3: ("i64", "int64"),
          4: ("u8", "uint8"), 5: ("u16", "uint16"), 6: ("u32", "uint32"), 7: ("u64", "uint64"),
          9: ("f32", "float32"), 10: ("f64", "float64"), 11: ("bf16", "bfloat16"), 12: ("bool",)}


@pytest.mark.parametrize("code,names", DTYPES.items())
def test_dtype_names(code, names):
    for name in names:
        rec = core.serialize_instructions([("tensor_reduce", 0, "sum", 0, 0, name, [])])
        assert rec[14] == code  # after opcode, dst, op, src, axis


@pytest.mark.skipif(np is None, reason="numpy not installed")
def test_numpy_bool_is_a_bool_operand():
    assert core.serialize_instructions([("load_bool", 0, np.bool_(True))]).hex() == "05000001"


ERRORS = [
    # (instrs, exception, text the message contains)
    ("abc", TypeError, "Can't extract `str` to `Vec`"),
    (5, TypeError, ""),
    ([["nop"]], TypeError, "'list' object cannot be converted to 'PyTuple'"),
    ([("nop",), 3], TypeError, "'int' object cannot be converted to 'PyTuple'"),
    ([(1,)], TypeError, ""),
    ([()], IndexError, "tuple index out of range"),
    ([("frob", 1)], ValueError, "Unknown instruction opcode: frob"),
    ([("NOP",)], ValueError, "Unknown instruction opcode: NOP"),
    ([("nop",), ("return",)], IndexError, "tuple index out of range"),
    ([("binop", 2, "ADD", 0, 1)], ValueError, "Unknown binop: ADD"),
    ([("binop", 2, "add", 0)], IndexError, ""),
    ([("unop", 1, "floor", 0)], ValueError, "Unknown unop: floor"),
    ([("tensor_binop", 1, "matmul", 2, 3, "f32", [1], [1], [1])], ValueError,
     "Unknown tensor_binop operation: matmul"),
    # op is looked up before dtype
    ([("tensor_binop", 1, "pow", 2, 3, "f16", [1], [1], [1])], ValueError, "Unknown tensor_binop operation: pow"),
    ([("tensor_binop", 1, "add", 2, 3, "f16", [1], [1], [1])], ValueError, "Unknown tensor_binop dtype: f16"),
    # every operand is converted before any name is looked up
    ([("tensor_binop", 1, "pow", 2, 3, "f16", "12", [1], [1])], TypeError, "Can't extract `str` to `Vec`"),
    ([("tensor_binop", 1, "pow", 2, 3, "f16", [1], [1])], IndexError, ""),
    ([("tensor_reduce", 1, "prod", 2, 0, "f16", [1])], ValueError, "Unknown tensor_reduce operation: prod"),
    ([("tensor_reduce", 1, "sum", 2, 0, "f16", [1])], ValueError, "Unknown tensor_reduce dtype: f16"),
    ([("tensor_reduce", 1, "sum", 2, -1, "f32", [1])], OverflowError, ""),
    ([("tensor_matmul", 1, 2, 3, 4, 5, 6, "f16", "row", "col")], ValueError, "Unknown tensor_matmul dtype: f16"),
    ([("tensor_matmul", 1, 2, 3, 4, 5, 6, "f32", "row", "col")], ValueError, "Unknown tensor_matmul lhs_layout: row"),
    ([("tensor_matmul", 1, 2, 3, 4, 5, 6, "f32", "RowMajor", "col")], ValueError,
     "Unknown tensor_matmul rhs_layout: col"),
    ([("load_i32", 0, 2**31)], OverflowError, "out of range integral type conversion attempted"),
    ([("move", 65536, 0)], OverflowError, "out of range integral type conversion attempted"),
    ([("move", -1, 0)], OverflowError, "out of range integral type conversion attempted"),
    ([("load_i64", 0, 2**63)], OverflowError, ""),
    ([("load_bool", 0, 1)], TypeError, "'int' object cannot be converted to 'PyBool'"),
    ([("load_f64", 0, "1.0")], TypeError, ""),
    ([("return", 1.0)], TypeError, ""),
    # one entry count covers all three shape lists: broadcasting shapes cannot be written
    ([("tensor_binop", 1, "add", 2, 3, "f32", [4, 4], [4], [4, 4])], ValueError, "differ in length"),
    ([("tensor_binop", 1, "add", 2, 3, "f32", [4], [4], [])], ValueError, "differ in length"),
]


INSTRUCTION_NAMES = ("nop, load_i64, load_i32, load_f64, load_f32, load_bool, binop, unop, move, store, load, "
                     "return, tensor_binop, tensor_reduce, tensor_matmul")
DTYPES = ("i8, int8, i16, int16, i32, int32, i64, int64, u8, uint8, u16, uint16, u32, uint32, u64, uint64, "
          "f32, float32, f64, float64, bf16, bfloat16, bool")
BINOPS = "add, sub, mul, div, rem, bitand, bitor, bitxor, shl, shr, eq, ne, lt, le, gt, ge, and, or, min, max"
LAYOUTS = "RowMajor, row_major, ColMajor, col_major"


@pytest.mark.parametrize("instr, text, accepted", [
    (("frob", 1), "Unknown instruction opcode: frob", INSTRUCTION_NAMES),
    (("Load_I64", 0, 1), "Unknown instruction opcode: Load_I64", INSTRUCTION_NAMES),
    (("binop", 2, "pow", 0, 1), "Unknown binop: pow", BINOPS + ", matmul"),
    (("unop", 1, "floor", 0), "Unknown unop: floor",
     "neg, not, bitnot, abs, exp, log, sqrt, sin, cos, tanh, sigmoid, relu"),
    (("tensor_binop", 1, "matmul", 2, 3, "f32", [1], [1], [1]), "Unknown tensor_binop operation: matmul", BINOPS),
    (("tensor_reduce", 1, "prod", 2, 0, "f32", [1]), "Unknown tensor_reduce operation: prod", "sum, max, min, mean"),
    (("tensor_reduce", 1, "sum", 2, 0, "f16", [1]), "Unknown tensor_reduce dtype: f16", DTYPES),
    (("tensor_matmul", 1, 2, 3, 4, 5, 6, "f32", "RowMajor", "col"), "Unknown tensor_matmul rhs_layout: col", LAYOUTS),
])
def test_unknown_names_carry_a_note_of_the_accepted_names(instr, text, accepted):
    with pytest.raises(ValueError) as e:
        core.serialize_instructions([("nop",), instr])
    assert str(e.value) == text  # the text stays as it was
    assert e.value.__notes__ == ["accepted: " + accepted]


@pytest.mark.parametrize("instrs,exc,text", ERRORS)
def test_errors(instrs, exc, text):
    with pytest.raises(exc) as info:
        core.serialize_instructions(instrs)
    assert text in str(info.value)


@pytest.mark.parametrize("instr", [
    ("tensor_reduce", 0, "sum", 1, 0, "f32", [1] * 65536),
    ("tensor_binop", 0, "add", 1, 2, "f32", [1] * 65536, [1] * 65536, [1] * 65536),
])
def test_shape_longer_than_a_record_holds(instr):
    with pytest.raises(ValueError, match="at most 65535"):
        core.serialize_instructions([instr])
    ok = list(instr)
    ok[-1] = ok[-1][:65535]
    if instr[0] == "tensor_binop":
        ok[6] = ok[7] = ok[8] = [1] * 65535
    assert len(core.serialize_instructions([tuple(ok)])) == (17 + 8 * 65535 if instr[0] == "tensor_reduce"
                                                             else 11 + 24 * 65535)


def test_item_index_raising_from_python_is_passed_on():
    class Bad:
        def __index__(self):
            raise KeyError("from __index__")

    with pytest.raises(KeyError, match="from __index__"):
        core.serialize_instructions([("tensor_reduce", 0, "sum", 1, Bad(), "f32", [])])
