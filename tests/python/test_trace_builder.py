"""examples/trace_builder.py: labels become the offsets the reader wants,
foreign records are counted, mistakes are ValueErrors (an array that is not
C-contiguous among them)."""
import struct

import numpy as np
import pytest
import _tarquel_core as core

from trace_builder import Trace, addresses, count_records, jump, jump_if_false, ret, tensor_binop, tensor_reduce


def test_labels_resolve_to_offsets_from_the_next_index():
    t = Trace().label("top").nop().jump_if_false(0, "end").jump("top").label("end")
    want = b"\x00" + jump_if_false(0, 1) + jump(-3)     # index 1 -> 3 (the end), index 2 -> 0
    assert t.build() == want and len(t) == 3


def test_foreign_records_are_counted():
    serialized = core.serialize_instructions([
        ("load_i64", 0, 1), ("tensor_binop", 1, "add", 2, 3, "f32", [4, 5], [4, 5], [4, 5]),
        ("tensor_reduce", 1, "sum", 2, 0, "f64", [7]), ("return", 0)])
    assert count_records(serialized) == 4
    t = Trace().records(serialized).label("after").jump("after")
    assert t.build() == serialized + jump(-1)
    assert count_records(tensor_binop(0, "add", 1, 2, "f64", [3]) + tensor_reduce(0, "max", 1, 0, "f32", [])) == 2


@pytest.mark.parametrize("make, message", [
    (lambda: Trace().jump("nowhere").build(), "undefined label 'nowhere'"),
    (lambda: Trace().label("a").label("a"), "label 'a' defined twice"),
    (lambda: Trace().binop(0, "pow", 0, 0), "unknown binop 'pow'"),
    (lambda: Trace().tensor_binop(0, "add", 0, 0, "f16", [1]), "unknown dtype 'f16'"),
    (lambda: Trace().records(ret(0)[:-1]), "cut short"),
    (lambda: Trace().records(b"\x07"), "byte 0x07 at offset 0 starts no record"),
    (lambda: Trace().records(struct.pack("<BH", 0x70, 0) + b"\xa0\x00"), "byte 0xa0 at offset 3"),
])
def test_mistakes_raise_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("make", [lambda: np.arange(8, dtype=np.float32)[::2],
                                  lambda: np.zeros((3, 4), dtype=np.float32).T],
                         ids=["strided view", "transpose"])
def test_addresses_refuses_an_array_that_is_not_c_contiguous(make):
    whole = np.zeros(4, dtype=np.float32)
    with pytest.raises(ValueError, match=r"addresses: argument 2 is not C-contiguous .*np\.ascontiguousarray"):
        addresses(whole, make())
    fixed = np.ascontiguousarray(make())
    assert addresses(whole, fixed) == [whole.ctypes.data, fixed.ctypes.data]
