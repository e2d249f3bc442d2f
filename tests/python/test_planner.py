"""The kernel planner's Python functions: tarquel_engine.tier4_plan (tier-4
schedule as JSON text) and tarquel_engine.discover_fusions (fusion report)."""
import inspect
import json
import os
import random

import pytest

import tarquel_engine as te

U64_MAX = 2**64 - 1
ARROW = " \u2192 "


def plan(ops):
    return json.loads(te.tier4_plan(ops))


def fusions(ops):
    return json.loads(te.discover_fusions(ops))


def fuzz_seeds(ci_count):
    count = int(os.environ.get("TQ_FUZZ_SEEDS", ci_count))
    base = int(os.environ.get("TQ_FUZZ_SEED_BASE", 1))
    return range(base, base + count)


# ====================================================================== tier4_plan

ONE_ADD = (
    '{"steps": [{"node_id": 0, "tier": 1, "op_desc": "add", "kind": "elementwise", "input_slots": [1, 2], '
    '"output_slots": [3], "instr_range": [0, 1], "is_fused": false}], "fusion_applied": false, '
    '"fused_node_count": 1, "estimated_cost": 4.5, "peak_memory_bytes": 8, "warnings": 1, "buffer_plan": '
    '{"total_buffers": 1, "total_bytes": 8, "slot_mapping": {"3": 0}, "lifetimes": [{"buffer": 0, '
    '"size_bytes": 8, "first_use": 0, "last_use": 0}]}}'
)

ADD_MATMUL_SIN = (
    '{"steps": ['
    '{"node_id": 0, "tier": 1, "op_desc": "add", "kind": "elementwise", "input_slots": [1, 2], '
    '"output_slots": [3], "instr_range": [0, 1], "is_fused": false}, '
    '{"node_id": 1, "tier": 3, "op_desc": "matmul", "kind": "linear_algebra", "input_slots": [3, 4], '
    '"output_slots": [5], "instr_range": [1, 2], "is_fused": false}, '
    '{"node_id": 2, "tier": 2, "op_desc": "sin", "kind": "transcendental", "input_slots": [5], '
    '"output_slots": [6], "instr_range": [2, 3], "is_fused": false}], '
    '"fusion_applied": false, "fused_node_count": 3, "estimated_cost": 922.5, "peak_memory_bytes": 24, '
    '"warnings": 1, "buffer_plan": {"total_buffers": 3, "total_bytes": 24, '
    '"slot_mapping": {"3": 0, "5": 1, "6": 2}, "lifetimes": ['
    '{"buffer": 0, "size_bytes": 8, "first_use": 0, "last_use": 1}, '
    '{"buffer": 1, "size_bytes": 8, "first_use": 1, "last_use": 2}, '
    '{"buffer": 2, "size_bytes": 8, "first_use": 2, "last_use": 2}]}}'
)

ADD_SIN_FUSED = (
    '{"steps": [{"node_id": 0, "tier": 2, "op_desc": "add \u2192 sin", "kind": "elementwise", '
    '"input_slots": [1, 2], "output_slots": [3, 4], "instr_range": [0, 2], "is_fused": true}], '
    '"fusion_applied": true, "fused_node_count": 1, "estimated_cost": 22.5, "peak_memory_bytes": 16, '
    '"warnings": 0, "buffer_plan": {"total_buffers": 2, "total_bytes": 16, "slot_mapping": {"3": 0, "4": 1}, '
    '"lifetimes": [{"buffer": 0, "size_bytes": 8, "first_use": 0, "last_use": 0}, '
    '{"buffer": 1, "size_bytes": 8, "first_use": 0, "last_use": 0}]}}'
)

# The "and" reads slot 5, which the matmul writes: the logical region lists it
# among its inputs, so it is ordered after the matmul and slot 5 lives from
# step 1 to step 2.
LOGICAL_AFTER_MATMUL = (
    '{"steps": ['
    '{"node_id": 0, "tier": 1, "op_desc": "add", "kind": "elementwise", "input_slots": [1, 2], '
    '"output_slots": [3], "instr_range": [0, 1], "is_fused": false}, '
    '{"node_id": 1, "tier": 3, "op_desc": "matmul", "kind": "linear_algebra", "input_slots": [3, 4], '
    '"output_slots": [5], "instr_range": [1, 2], "is_fused": false}, '
    '{"node_id": 2, "tier": 1, "op_desc": "lt \u2192 and", "kind": "logical", "input_slots": [1, 2, 5], '
    '"output_slots": [6, 7], "instr_range": [2, 4], "is_fused": false}], '
    '"fusion_applied": false, "fused_node_count": 3, "estimated_cost": 907.2, "peak_memory_bytes": 32, '
    '"warnings": 1, "buffer_plan": {"total_buffers": 4, "total_bytes": 32, '
    '"slot_mapping": {"3": 0, "5": 1, "6": 2, "7": 3}, "lifetimes": ['
    '{"buffer": 0, "size_bytes": 8, "first_use": 0, "last_use": 1}, '
    '{"buffer": 1, "size_bytes": 8, "first_use": 1, "last_use": 2}, '
    '{"buffer": 2, "size_bytes": 8, "first_use": 2, "last_use": 2}, '
    '{"buffer": 3, "size_bytes": 8, "first_use": 2, "last_use": 2}]}}'
)

INVALID_EMPTY = '{"error": "invalid_schedule", "warnings": 0}'


@pytest.mark.parametrize(
    "ops, text",
    [
        ([], INVALID_EMPTY),
        ([(33, []), (34, [1, 2]), (35, [])], INVALID_EMPTY),
        ([(16, [3, 1, 2])], ONE_ADD),
        ([(16, (3, 1, 2))], ONE_ADD),  # operands as a tuple
        ([(16, [3, 1, 2]), (32, [5, 3, 4]), (51, [6, 5])], ADD_MATMUL_SIN),
        ([(16, [3, 1, 2]), (51, [4, 3])], ADD_SIN_FUSED),
        ([(16, [3, 1, 2]), (32, [5, 3, 4]), (23, [6, 1, 2]), (29, [7, 5, 6])], LOGICAL_AFTER_MATMUL),
    ],
)
def test_schedule_whole_texts(ops, text):
    out = te.tier4_plan(ops)
    assert out == text
    assert te.tier4_plan(trace_ops=ops) == text


def test_arrow_is_utf8_and_the_text_has_no_newline():
    out = te.tier4_plan([(16, [3, 1, 2]), (51, [4, 3])])
    assert b'"op_desc": "add \xe2\x86\x92 sin"' in out.encode("utf-8")
    assert not out.endswith("\n")


def steps_of(ops):
    return [(s["op_desc"], s["kind"], s["tier"], s["input_slots"], s["output_slots"], s["instr_range"])
            for s in plan(ops)["steps"]]


@pytest.mark.parametrize(
    "ops, steps",
    [
        # Later operations of a region add only their upward-exposed inputs.
        ([(16, [3, 1, 2]), (18, [4, 3, 1])], [("add" + ARROW + "mul", "elementwise", 1, [1, 2], [3, 4], [0, 2])]),
        ([(16, [3, 1, 2]), (18, [4, 3, 9]), (17, [5, 9, 4])],
         [("add" + ARROW + "mul" + ARROW + "sub", "elementwise", 1, [1, 2, 9], [3, 4, 5], [0, 3])]),
        # The first operation's repeats are kept; missing operands read slot 0.
        ([(16, [3, 1, 1])], [("add", "elementwise", 1, [1, 1], [3], [0, 1])]),
        ([(16, [3])], [("add", "elementwise", 1, [0, 0], [3], [0, 1])]),
        ([(16, [])], [("add", "elementwise", 1, [0, 0], [0], [0, 1])]),
        ([(1, [7, 8, 9])], [("load", "elementwise", 1, [], [7], [0, 1])]),
        ([(0, [7, 8])], [("unknown", "scalar", 0, [], [], [0, 1])]),
        ([(60, [7, 8])], [("unknown", "scalar", 0, [8], [7], [0, 1])]),
        # Slots are unsigned 64-bit.
        ([(16, [-1, -2, 5])], [("add", "elementwise", 1, [U64_MAX - 1, 5], [U64_MAX], [0, 1])]),
        # The name test is a substring test.
        ([(31, [3, 1, 2]), (30, [4, 1, 2])], [("xor", "logical", 1, [1, 2], [3, 4], [0, 2])]),
        # A barrier ends the open region.
        ([(16, [3, 1, 2]), (33, []), (16, [4, 1, 2])],
         [("add", "elementwise", 1, [1, 2], [3], [0, 1]), ("add", "elementwise", 1, [1, 2], [4], [2, 3])]),
        # Matmuls and reductions are regions of their own; "move" takes the open kind.
        ([(32, [3, 1, 2]), (32, [4, 1, 2]), (3, [5, 4])],
         [("matmul", "linear_algebra", 3, [1, 2], [3], [0, 1]), ("matmul", "linear_algebra", 3, [1, 2], [4], [1, 2]),
          ("move", "linear_algebra", 3, [4], [5], [2, 3])]),
        ([(64, [3, 1]), (64, [4, 2])],
         [("sum", "reduction", 2, [1], [3], [0, 1]), ("sum", "reduction", 2, [2], [4], [1, 2])]),
        ([(23, [3, 1, 2]), (3, [4, 3])], [("lt" + ARROW + "move", "logical", 1, [1, 2], [3, 4], [0, 2])]),
        ([(3, [4, 1])], [("move", "elementwise", 1, [1], [4], [0, 1])]),
        # Fusion: elementwise into a reduction, logical into elementwise.
        ([(16, [3, 1, 2]), (64, [4, 3])], [("add" + ARROW + "sum", "elementwise", 2, [1, 2], [3, 4], [0, 2])]),
        # A fused node drops only the inputs the member before it writes.
        ([(23, [3, 1, 2]), (16, [4, 3, 1])], [("lt" + ARROW + "add", "logical", 2, [1, 2, 1], [3, 4], [0, 2])]),
        # No fusion: reduction producer, logical into transcendental, two edges in.
        ([(64, [3, 1]), (16, [4, 3, 3])],
         [("sum", "reduction", 2, [1], [3], [0, 1]), ("add", "elementwise", 1, [3, 3], [4], [1, 2])]),
        ([(23, [3, 1, 2]), (51, [4, 3])],
         [("lt", "logical", 1, [1, 2], [3], [0, 1]), ("sin", "transcendental", 2, [3], [4], [1, 2])]),
        ([(16, [3, 1, 2]), (16, [4, 1, 2]), (23, [5, 3, 4])],
         [("add", "elementwise", 1, [1, 2], [3, 4], [0, 2]), ("lt", "logical", 1, [3, 4], [5], [2, 3])]),
        ([(16, [3, 1, 2]), (23, [5, 3, 3])],
         [("add", "elementwise", 1, [1, 2], [3], [0, 1]), ("lt", "logical", 1, [3, 3], [5], [1, 2])]),
    ],
)
def test_regions_and_fusion(ops, steps):
    assert steps_of(ops) == steps


def test_unfused_region_of_several_names_counts_as_fused_when_another_fusion_happened():
    logical = [(23, [6, 8, 9]), (29, [7, 6, 9])]
    alone = plan(logical)
    assert [(s["op_desc"], s["is_fused"]) for s in alone["steps"]] == [("lt" + ARROW + "and", False)]
    mixed = plan([(16, [3, 1, 2]), (51, [4, 3])] + logical)
    assert mixed["fusion_applied"] and mixed["fused_node_count"] == 2
    assert [(s["op_desc"], s["is_fused"]) for s in mixed["steps"]] == [
        ("add" + ARROW + "sin", True), ("lt" + ARROW + "and", True)]


def test_buffers_live_from_first_write_to_last_use():
    # Matmuls and a reduction never fuse. Slot 3 is written at steps 0 and 2
    # and read at steps 1 and 3; slot 5 is read at step 0, before any step
    # writes it, and that read extends nothing; slots 1, 2 and 9 are only read.
    p = plan([(32, [3, 1, 5]), (64, [5, 3]), (32, [3, 5, 1]), (32, [-1, 3, 9])])
    assert [s["op_desc"] for s in p["steps"]] == ["matmul", "sum", "matmul", "matmul"]
    bp = p["buffer_plan"]
    assert list(bp["slot_mapping"].items()) == [("3", 0), ("5", 1), (str(U64_MAX), 2)]
    assert [(l["first_use"], l["last_use"]) for l in bp["lifetimes"]] == [(0, 3), (1, 2), (3, 3)]
    assert p["warnings"] == 0


# ---------------------------------------------------------------- random lists

# Opcodes of every row of the planner's table, barriers and unknown ones.
OPCODES = [0, 1, 2, 3, 3, 4, 7, 16, 17, 18, 19, 20, 21, 22, 23, 25, 28, 29, 30, 31, 32, 33, 34, 35,
           40, 48, 49, 50, 51, 53, 56, 57, 63, 64, 65, 66, 67, 79, 80, 255]


def random_ops(rng):
    ops = []
    for _ in range(rng.randrange(0, 40)):
        count = rng.choice([3, 3, 3, 2, 1, 0, 4])
        operands = [rng.choice([rng.randrange(8), rng.randrange(8), -1]) for _ in range(count)]
        ops.append((rng.choice(OPCODES), operands))
    return ops


@pytest.mark.parametrize("seed", fuzz_seeds(150))
def test_random_schedules_are_json_with_a_consistent_buffer_plan(seed):
    ops = random_ops(random.Random(seed))
    p = plan(ops)
    if "error" in p:
        assert p == {"error": "invalid_schedule", "warnings": 0}
        assert all(op in (33, 34, 35) for op, _ in ops)
        return
    steps = p["steps"]
    assert sorted(s["node_id"] for s in steps) == list(range(len(steps))) == list(range(p["fused_node_count"]))
    # First use: the first step writing the slot; last use: the last step
    # writing it or, from its first use on, reading it.
    uses = {}
    for i, s in enumerate(steps):
        for slot in s["output_slots"]:
            first, _ = uses.get(slot, (i, i))
            uses[slot] = (first, i)
        for slot in s["input_slots"]:
            if slot in uses:
                uses[slot] = (uses[slot][0], max(uses[slot][1], i))
    by_buffer = sorted(uses, key=lambda slot: (uses[slot][0], slot))
    bp = p["buffer_plan"]
    assert bp["slot_mapping"] == {str(slot): k for k, slot in enumerate(by_buffer)}
    assert [int(k) for k in bp["slot_mapping"]] == sorted(uses)
    assert bp["lifetimes"] == [
        {"buffer": k, "size_bytes": 8, "first_use": uses[slot][0], "last_use": uses[slot][1]}
        for k, slot in enumerate(by_buffer)]
    assert bp["total_buffers"] == len(uses) and bp["total_bytes"] == p["peak_memory_bytes"] == 8 * len(uses)
    assert p["warnings"] == sum(s["tier"] == 1 and not s["is_fused"] and s["kind"] == "elementwise" for s in steps)


# ---------------------------------------------------------------- conversion

T4, DF = te.tier4_plan, te.discover_fusions
PARAMETER = {"tier4_plan": "trace_ops", "discover_fusions": "ops"}


@pytest.mark.parametrize(
    "fn, arg, exc, message",
    [
        (T4, "abc", TypeError, "argument 'trace_ops': Can't extract `str` to `Vec`"),
        (T4, 5, TypeError, "argument 'trace_ops': 'int' object cannot be converted to 'Sequence'"),
        (T4, [[16, [3, 1, 2]]], TypeError, "argument 'trace_ops': 'list' object cannot be converted to 'PyTuple'"),
        (T4, [(16,)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (T4, [(16, [1], 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (T4, [(256, [1])], OverflowError, "out of range integral type conversion attempted"),
        (T4, [(-1, [1])], OverflowError, "out of range integral type conversion attempted"),
        (T4, [(16, "312")], TypeError, "argument 'trace_ops': Can't extract `str` to `Vec`"),
        (T4, [(16, 3)], TypeError, "argument 'trace_ops': 'int' object cannot be converted to 'Sequence'"),
        (T4, [(16, [2**63])], OverflowError, None),
        (T4, [(16, [1.5])], TypeError, None),
        (T4, [("16", [1])], TypeError, None),
        (DF, "abc", TypeError, "argument 'ops': Can't extract `str` to `Vec`"),
        (DF, 5, TypeError, "argument 'ops': 'int' object cannot be converted to 'Sequence'"),
        (DF, [["add", [8], "fp32"]], TypeError, "argument 'ops': 'list' object cannot be converted to 'PyTuple'"),
        (DF, [("add", [8])], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (DF, [("add", [8], "fp32", 1)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
        (DF, [("add", "8", "fp32")], TypeError, "argument 'ops': Can't extract `str` to `Vec`"),
        (DF, [(1, [8], "fp32")], TypeError, None),
        (DF, [("add", [8], None)], TypeError, None),
        (DF, [("add", [1.5], "fp32")], TypeError, None),
        (DF, [("add", [2**63], "fp32")], OverflowError, None),
    ],
)
def test_conversion_errors(fn, arg, exc, message):
    with pytest.raises(exc) as e:
        fn(arg)
    if message is not None:
        assert str(e.value) == message
    elif exc is TypeError:
        assert str(e.value).startswith(f"argument '{PARAMETER[fn.__name__]}': ")


def test_tier4_plan_signature_and_doc():
    assert str(inspect.signature(te.tier4_plan)) == "(trace_ops)"
    assert te.tier4_plan.__doc__ == (
        "Plan a Tier 4 execution schedule for a trace.\n"
        "\n"
        "Takes a list of (opcode, operands) pairs representing the trace,\n"
        "decomposes into regions, builds a DAG, applies conservative fusion,\n"
        "computes a buffer reuse plan, and returns a JSON schedule.\n"
        "\n"
        "The schedule is a JSON string containing:\n"
        '  - "steps": list of {node_id, tier, op_desc} execution steps\n'
        '  - "fusion_applied": whether fusion reduced the DAG\n'
        '  - "fused_node_count": number of nodes after fusion\n'
        '  - "estimated_cost": total estimated execution cost\n'
        '  - "peak_memory_bytes": estimated peak memory usage\n'
        '  - "buffer_plan": slot-to-buffer mapping and lifetime info')


# ====================================================================== discover_fusions

def report(speedup, total, validation, boundaries):
    lines = ["{", f'  "total_estimated_speedup": {speedup},', f'  "total_hbm_traffic_reduction": {total},',
             f'  "requires_polyhedral_validation": {validation},', '  "boundaries": [']
    lines += [line + ("," if i + 1 < len(boundaries) else "") for i, line in enumerate(boundaries)]
    lines += ["  ]", "}"]
    return "\n".join(lines) + "\n"


EMPTY_REPORT = (
    '{\n  "total_estimated_speedup": 1.000,\n  "total_hbm_traffic_reduction": 0,\n'
    '  "requires_polyhedral_validation": false,\n  "boundaries": [\n  ]\n}\n'
)


@pytest.mark.parametrize(
    "ops, text",
    [
        ([], EMPTY_REPORT),
        ([("matmul", [4, 4], "fp32")], EMPTY_REPORT),
        ([("matmul", [4, 4], "fp32"), ("relu", [4, 4], "fp32")], report("1.100", 256, "true", [
            '    {"op_indices": [0, 1], "pattern": "MatMulBiasReLU", "memory_traffic_savings_bytes": 256, '
            '"compute_savings_factor": 1.10, "confidence": 1.00}'])),
        # Four adds: [0, 1] and [2, 3] win; every overlapping candidate is discarded.
        ([("add", [8], "fp32")] * 4, report("1.000", 128, "false", [
            '    {"op_indices": [0, 1], "pattern": "ElementwiseChain", "memory_traffic_savings_bytes": 64, '
            '"compute_savings_factor": 1.00, "confidence": 1.00}',
            '    {"op_indices": [2, 3], "pattern": "ElementwiseChain", "memory_traffic_savings_bytes": 64, '
            '"compute_savings_factor": 1.00, "confidence": 1.00}'])),
        # Not doubled; ranks differ, so no rank bonus (0.6 + 0.05 + 0.05).
        ([("all_reduce", [4, 4], "fp32"), ("matmul", [8], "fp32")], report("0.700", 64, "false", [
            '    {"op_indices": [0, 1], "pattern": "CommunicationComputeOverlap", '
            '"memory_traffic_savings_bytes": 64, "compute_savings_factor": 1.00, "confidence": 0.70}'])),
        ([("all_reduce", [2, 3], "fp32"), ("matmul", [5, 7], "fp32")], report("0.800", 24, "false", [
            '    {"op_indices": [0, 1], "pattern": "CommunicationComputeOverlap", '
            '"memory_traffic_savings_bytes": 24, "compute_savings_factor": 1.00, "confidence": 0.80}'])),
    ],
)
def test_fusion_whole_texts(ops, text):
    assert te.discover_fusions(ops) == text
    assert te.discover_fusions(ops=ops) == text


def chosen(ops):
    return [(b["op_indices"], b["pattern"], b["memory_traffic_savings_bytes"], b["confidence"])
            for b in fusions(ops)["boundaries"]]


def same_shape(names, shape=(4, 4), dtype="fp32"):
    return [(n, list(shape), dtype) for n in names]


@pytest.mark.parametrize(
    "ops, boundaries",
    [
        # Names and dtypes are exact: "Matmul" is unknown, "Fp16" is Fp32.
        (same_shape(["Matmul", "relu"]), []),
        ([("add", [8], "fp16")] * 2, [([0, 1], "ElementwiseChain", 32, 1.0)]),
        ([("add", [8], "FP16")] * 2, [([0, 1], "ElementwiseChain", 32, 1.0)]),
        ([("add", [8], "Fp16")] * 2, [([0, 1], "ElementwiseChain", 64, 1.0)]),
        ([("add", [8], "int4")] * 2, [([0, 1], "ElementwiseChain", 16, 1.0)]),
        ([("add", [], "fp32")] * 2, [([0, 1], "ElementwiseChain", 8, 1.0)]),  # one element
        ([("add", (8,), "fp32")] * 2, [([0, 1], "ElementwiseChain", 64, 1.0)]),  # shape as a tuple
        # Negative sizes save nothing.
        ([("add", [-8], "fp32")] * 2, [([0, 1], "ElementwiseChain", 0, 1.0)]),
        (same_shape(["matmul", "mul", "softmax", "matmul"]), [([0, 1, 2, 3], "AttentionBlock", 256, 1.0)]),
        (same_shape(["matmul", "mul", "matmul"]), []),
        (same_shape(["layernorm", "add", "relu"]), [([0, 1, 2], "NormResidualActivation", 256, 1.0)]),
        (same_shape(["all_reduce", "transpose"]), []),
        # Equal scores keep generation order: [0, 1] before [0, 1, 2].
        (same_shape(["reduce", "add", "broadcast"]), [([0, 1], "ReductionFusion", 128, 1.0)]),
        (same_shape(["reduce", "transpose"]), []),
        (same_shape(["reduce_sum", "exp"]), [([0, 1], "ReductionFusion", 128, 1.0)]),
    ],
)
def test_fusion_choices(ops, boundaries):
    assert chosen(ops) == boundaries


def test_speedup_beyond_double_range_is_written_infinity():
    block = [("matmul", [4096, 4096], "fp32"), ("softmax", [4096, 4096], "fp32"), ("matmul", [4096, 4096], "fp32")]
    text = te.discover_fusions(block * 1000)
    assert '\n  "total_estimated_speedup": Infinity,\n' in text
    r = json.loads(text)
    assert r["total_estimated_speedup"] == float("inf")
    assert len(r["boundaries"]) == 1000
    assert r["total_hbm_traffic_reduction"] == 1000 * 2 * 2 * 4096 * 4096 * 4


def test_sizes_wrap_at_64_bits():
    # 2^62 elements of 4 bytes wrap to 0; (2^62 + 1) of 4 bytes to 4.
    assert chosen([("add", [2**62], "fp32")] * 2)[0][2] == 0
    assert chosen([("add", [2**31, 2**31 + 1], "fp32")] * 2)[0][2] == 2 * ((2**62 + 2**31) * 4 % 2**64)


NAMES = ["matmul", "batch_matmul", "add", "mul", "sub", "div", "relu", "gelu", "sigmoid", "tanh", "silu",
         "layernorm", "rmsnorm", "softmax", "transpose", "reshape", "broadcast", "reduce", "reduce_sum", "exp",
         "sqrt", "reciprocal", "neg", "all_reduce", "all_gather", "conv"]
NEEDS_VALIDATION = {"MatMulBiasReLU", "AttentionBlock", "BackwardPassChain", "PersistentKernel",
                    "ReductionFusion", "HorizontalElementwise"}


@pytest.mark.parametrize("seed", fuzz_seeds(100))
def test_random_reports_are_json_and_choose_disjoint_runs(seed):
    rng = random.Random(seed)
    ops = [(rng.choice(NAMES), [rng.choice([1, 4, 16, 1024]) for _ in range(rng.randrange(4))],
            rng.choice(["fp32", "fp16", "bf16", "int8"])) for _ in range(rng.randrange(30))]
    r = fusions(ops)
    used = set()
    for b in r["boundaries"]:
        idx = b["op_indices"]
        assert 2 <= len(idx) <= 8 and idx == list(range(idx[0], idx[0] + len(idx))) and idx[-1] < len(ops)
        assert not used & set(idx)
        used |= set(idx)
        assert 0 <= b["confidence"] <= 1 and b["memory_traffic_savings_bytes"] >= 0
    assert r["total_hbm_traffic_reduction"] == sum(b["memory_traffic_savings_bytes"] for b in r["boundaries"])
    assert r["requires_polyhedral_validation"] == any(b["pattern"] in NEEDS_VALIDATION for b in r["boundaries"])


def test_discover_fusions_signature_and_doc():
    assert str(inspect.signature(te.discover_fusions)) == "(ops)"
    assert te.discover_fusions.__doc__ == "Discover fusion boundaries for a list of operations"
