"""Child side of the wire fuzz (test_full_path.py): random bytes and mutated
valid traces go through the wire reader, then compile and run, for a fixed
time. Every Python exception is expected; dying by a signal is the failure the
parent looks for. Before each case its bytes are written to the file named by
the third argument, so that a crash leaves its reproducer behind.

    python3 fullpath_fuzz_child.py SEED SECONDS LAST_CASE_FILE

Traces are run only when the reader of this file finds no backward jump (the
run must end) and no tensor, matrix or tile instruction (those read raw
addresses from their slots, which the caller vouches for).
"""
import random
import struct
import sys
import time

import _tarquel_core as core
import tarquel_engine as te
import scalar_ref

# opcode -> fixed record length (TensorBinOp and TensorReduce are variable)
LENGTHS = {0x00: 1, 0x01: 11, 0x02: 7, 0x03: 11, 0x04: 7, 0x05: 4, 0x06: 3, 0x10: 8, 0x11: 6, 0x12: 6, 0x20: 5,
           0x21: 5, 0x22: 5, 0x30: 5, 0x31: 7, 0x32: 7, 0x33: 43, 0x40: 8, 0x50: 7, 0x60: 4, 0x61: 3, 0x70: 3,
           0x71: 1, 0x72: 11, 0x73: 11, 0x74: 11, 0x80: 9, 0x81: 15, 0x82: 17, 0x90: 7, 0x91: 7, 0xA2: 34}
RAW_ADDRESS_KINDS = {0x40, 0x91, 0xA0, 0xA1, 0xA2}


def safe_to_run(b):
    """False when the stream decodes and holds a backward jump or a kind that
    reads raw addresses; a stream that does not decode never runs anyway."""
    p = 0
    while p < len(b):
        op = b[p]
        if op == 0xA0:
            n = struct.unpack_from("<H", b, p + 9)[0] if p + 11 <= len(b) else None
            length = None if n is None else 11 + 24 * n
        elif op == 0xA1:
            n = struct.unpack_from("<H", b, p + 15)[0] if p + 17 <= len(b) else None
            length = None if n is None else 17 + 8 * n
        else:
            length = LENGTHS.get(op)
        if length is None or p + length > len(b):
            return True  # undecodable from here: the reader refuses the stream
        if op in RAW_ADDRESS_KINDS:
            return False
        if op in (0x30, 0x31, 0x32):
            offset = struct.unpack_from("<i", b, p + (1 if op == 0x30 else 3))[0]
            if offset < 0:
                return False
        p += length
    return True


def mutate(rng, b):
    b = bytearray(b)
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        i = rng.randrange(len(b)) if b else 0
        if r < 0.4 and b:
            b[i] ^= 1 << rng.randrange(8)
        elif r < 0.6 and b:
            b[i] = rng.randrange(256)
        elif r < 0.75:
            b.insert(i, rng.randrange(256))
        elif r < 0.9 and b:
            del b[i]
        elif b:
            j = rng.randrange(len(b))
            b[i:i] = b[j:j + rng.randint(1, 12)]
    return bytes(b)


def main():
    seed, seconds, last_path = int(sys.argv[1], 0), float(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    counts = {"cases": 0, "refused": 0, "compiled": 0, "ran": 0, "skipped": 0}
    end = time.monotonic() + seconds
    with open(last_path, "w") as last:
        while time.monotonic() < end:
            counts["cases"] += 1
            if rng.random() < 0.25:
                code = bytes(rng.randrange(256) for _ in range(rng.randint(1, 48)))
            else:
                code = mutate(rng, scalar_ref.encode(scalar_ref.random_program(rng, loops=False)))
            if not safe_to_run(code):
                counts["skipped"] += 1
                continue
            last.seek(0)
            last.write(code.hex().ljust(2 * 4096))
            last.flush()
            args = [rng.choice(scalar_ref.INT_CONSTS) for _ in range(rng.randint(0, 4))]
            param_count = rng.choice([None, 0, 1, 2, 4])
            try:
                k = te.phase3_compile(code, param_count)
            except (ValueError, RuntimeError):
                counts["refused"] += 1
                continue
            counts["compiled"] += 1
            for run in (lambda: k.execute_int(args), lambda: k.execute_float([rng.uniform(-9, 9) for _ in args]),
                        lambda: te.phase3_compile_and_run(code, args, param_count),
                        lambda: core.phase3_execute_int(core.phase3_compile(code)["kernel_id"], args)):
                try:
                    run()
                except (RuntimeError, ValueError, OverflowError):
                    pass
            k.dump_code()
            k.verify_integrity()
            counts["ran"] += 1
            if counts["ran"] % 500 == 0:
                core.clear_kernels()
    print(" ".join(f"{name}={n}" for name, n in counts.items()))


if __name__ == "__main__":
    main()
