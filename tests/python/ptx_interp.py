"""A small PTX interpreter for the kernels of the PTX generator, so that tests can
run them without a GPU and compare their results with numpy.

It knows exactly the instruction and operand forms the generator emits (the
FORMS table); any other line fails with NotInterpreted, so the bound stays
visible. A launch runs every thread of the grid: threads sitting at the same
instruction execute it together on numpy arrays (the lowest program counter
goes first), a block's threads wait at `bar.sync` until all of them arrive, and
each block has its own shared memory.

Besides computing, it checks what a kernel must never do and raises KernelFault:
- a global or shared access outside the buffers / declared arrays, or misaligned;
- a read of a register never written, or of shared memory never stored in this block;
- a data race: within one barrier phase, a shared word written by one thread and
  read or written by another; in global memory, any word written by one thread
  and touched by another (the kernels order no global accesses between threads);
- a barrier that not every live thread of its block reaches, a division by
  zero, or a run longer than the step limit.

Usage:
    mem = Memory()
    dst = mem.add(np.zeros(n, np.float32)); a = mem.add(x); ...
    launch(ptx_text, grid, block, [dst, a, b, n], mem)
    mem.array(dst)    # the buffer, written in place
"""
import re
import struct

import numpy as np


class NotInterpreted(Exception):
    """The text holds a line outside the forms this interpreter knows."""


class KernelFault(Exception):
    """The kernel did something no correct kernel does."""


U64, U32, F32, PRED = "u64", "u32", "f32", "pred"
DTYPES = {U64: np.uint64, U32: np.uint32, F32: np.float32, PRED: np.bool_}
STATIC_SHARED_LIMIT = 48 * 1024

# ---------------------------------------------------------------- forms
#
# Operand kinds: a register of a type ("u64", "u32", "f32", "pred"), "imm" (an
# integer literal), "flt" (an f32 literal: 0fXXXXXXXX or a decimal), "sreg" (a
# special register), "param" ([name] of a kernel parameter), "mem" ([register]),
# "shared" (the name of a shared array), "label". "a|b" accepts either kind.
# Each opcode lists its accepted operand sequences.
BINARY_U64 = [(U64, U64, "u64|imm")]
FORMS = {
    "ld.param.u64": [(U64, "param")],
    "mov.u32": [(U32, "sreg")],
    "cvt.u64.u32": [(U64, U32)],
    "mov.u64": [(U64, "imm|shared|u64")],
    "mov.f32": [(F32, "flt")],
    "add.u64": BINARY_U64,
    "sub.u64": BINARY_U64,
    "mul.lo.u64": BINARY_U64,
    "min.u64": [(U64, U64, "imm")],
    "div.u64": [(U64, U64, "imm")],
    "rem.u64": [(U64, U64, "imm")],
    "shr.u64": [(U64, U64, "imm")],
    "mad.lo.u64": [(U64, U64, "u64|imm", U64)],
    "setp.lt.u64": [(PRED, U64, "u64|imm")],
    "setp.gt.u64": [(PRED, U64, "u64|imm")],
    "setp.eq.u64": [(PRED, U64, "u64|imm")],
    "setp.ne.u64": [(PRED, U64, "u64|imm")],
    "setp.ne.u32": [(PRED, U32, "imm")],
    "and.pred": [(PRED, PRED, PRED)],
    "ld.global.f32": [(F32, "mem")],
    "st.global.f32": [("mem", F32)],
    "ld.shared.f32": [(F32, "mem")],
    "st.shared.f32": [("mem", F32)],
    "add.f32": [(F32, F32, F32)],
    "sub.f32": [(F32, F32, F32)],
    "mul.f32": [(F32, F32, F32)],
    "div.rn.f32": [(F32, F32, F32)],
    "min.f32": [(F32, F32, F32)],
    "max.f32": [(F32, F32, F32)],
    "mad.rn.f32": [(F32, F32, F32, "f32|flt")],
    "bra": [("label",)],
    "bar.sync": [("imm",)],
    "ret": [()],
}
SPECIAL = {"%tid.x", "%tid.y", "%ctaid.x", "%ctaid.y", "%ntid.x", "%ntid.y"}


def f32_literal(text):
    if re.fullmatch(r"0[fF][0-9a-fA-F]{8}", text):
        return np.float32(struct.unpack("<f", struct.pack("<I", int(text[2:], 16)))[0])
    if re.fullmatch(r"[0-9]+\.[0-9]+", text):
        return np.float32(float(text))
    return None


class Instr:
    def __init__(self, line_no, text, guard, negate, opcode, operands):
        self.line_no, self.text = line_no, text
        self.guard, self.negate = guard, negate
        self.opcode, self.operands = opcode, operands  # operands: (kind, value) pairs


class Kernel:
    """A parsed module: header, the one entry, its parameters, shared arrays,
    registers and instructions."""

    def __init__(self, text):
        if not text.isascii():
            raise NotInterpreted("the text is not ASCII")
        self.version = self.target = self.name = None
        self.params, self.shared, self.regs = [], {}, {}
        self.instrs, self.labels = [], {}
        self._parse(text)

    def _fail(self, n, line, why):
        raise NotInterpreted(f"line {n}: {line.strip()!r}: {why}")

    def _parse(self, text):
        state = "header"
        for n, raw in enumerate(text.split("\n"), 1):
            line = raw.split("//", 1)[0].strip()
            if not line:
                continue
            if state == "header":
                if m := re.fullmatch(r"\.version (\d+\.\d+)", line):
                    self.version = m.group(1)
                elif m := re.fullmatch(r"\.target (\S+)", line):
                    self.target = m.group(1)
                elif line == ".address_size 64":
                    pass
                elif m := re.fullmatch(r"\.entry ([A-Za-z_]\w*)\(", line):
                    self.name, state = m.group(1), "params"
                else:
                    self._fail(n, raw, "not a header line")
            elif state == "params":
                if m := re.fullmatch(r"\.param \.u64 ([A-Za-z_]\w*),?", line):
                    self.params.append(m.group(1))
                elif line == ")":
                    state = "open"
                else:
                    self._fail(n, raw, "not a .u64 parameter")
            elif state == "open":
                if line != "{":
                    self._fail(n, raw, "expected the body")
                state = "body"
            elif state == "body":
                if line == "}":
                    state = "end"
                else:
                    self._body_line(n, raw, line)
            else:
                self._fail(n, raw, "text after the entry")
        if state != "end" or self.version is None or self.target is None:
            raise NotInterpreted("incomplete module")
        for ins in self.instrs:
            for kind, value in ins.operands:
                if kind == "label" and value not in self.labels:
                    self._fail(ins.line_no, ins.text, f"unknown label {value}")
        if sum(size for _, size in self.shared.values()) > STATIC_SHARED_LIMIT:
            raise KernelFault("static shared memory above 48 KiB")

    def _body_line(self, n, raw, line):
        if m := re.fullmatch(r"(\$\w+):", line):
            self.labels[m.group(1)] = len(self.instrs)
            return
        if m := re.fullmatch(r"\.shared \.align (\d+) \.b8 (\w+)\[(\d+)\];", line):
            align, name, size = int(m.group(1)), m.group(2), int(m.group(3))
            if size == 0 or size % 4:
                self._fail(n, raw, "shared array size")
            base = sum(-(-s // 128) * 128 for _, s in self.shared.values())
            self.shared[name] = (base + (-base % align), size)
            return
        if m := re.fullmatch(r"\.reg \.(u32|u64|f32|pred) (%\w+(?:, %\w+)*);", line):
            for r in m.group(2).split(", "):
                if r in self.regs:
                    self._fail(n, raw, f"{r} declared twice")
                self.regs[r] = m.group(1)
            return
        m = re.fullmatch(r"(?:@(!?)(%\w+) )?([a-z][a-z0-9.]*)(?: +(.*?))?;", line)
        if not m or m.group(3) not in FORMS:
            self._fail(n, raw, "not an instruction this interpreter knows")
        negate, guard, opcode, rest = m.group(1) == "!", m.group(2), m.group(3), m.group(4)
        if guard is not None and self.regs.get(guard) != PRED:
            self._fail(n, raw, "guard is not a predicate register")
        if guard is not None and opcode == "bar.sync":
            self._fail(n, raw, "guarded barrier")
        texts = [t.strip() for t in rest.split(",")] if rest else []
        for form in FORMS[opcode]:
            ops = self._match(form, texts)
            if ops is not None:
                self.instrs.append(Instr(n, raw.strip(), guard, negate, opcode, ops))
                return
        self._fail(n, raw, "operands of a form this interpreter does not know")

    def _match(self, form, texts):
        if len(form) != len(texts):
            return None
        ops = []
        for kinds, t in zip(form, texts):
            op = None
            for kind in kinds.split("|"):
                op = self._operand(kind, t)
                if op is not None:
                    break
            if op is None:
                return None
            ops.append(op)
        return ops

    def _operand(self, kind, t):
        if kind in DTYPES:
            return (kind, t) if self.regs.get(t) == kind else None
        if kind == "imm":
            return ("imm", int(t)) if re.fullmatch(r"[0-9]+", t) else None
        if kind == "flt":
            v = f32_literal(t)
            return None if v is None else ("flt", v)
        if kind == "sreg":
            return ("sreg", t) if t in SPECIAL else None
        if kind == "param":
            m = re.fullmatch(r"\[(\w+)\]", t)
            return ("param", m.group(1)) if m and m.group(1) in self.params else None
        if kind == "mem":
            m = re.fullmatch(r"\[(%\w+)\]", t)
            return ("mem", m.group(1)) if m and self.regs.get(m.group(1)) == U64 else None
        if kind == "shared":
            return ("shared", t) if t in self.shared else None
        if kind == "label":
            return ("label", t) if re.fullmatch(r"\$\w+", t) else None
        raise AssertionError(kind)


# ---------------------------------------------------------------- memory


class Memory:
    """Global memory: f32 buffers at made-up, far-apart addresses. Tracks per
    word which thread wrote it and which thread(s) read it during a launch."""

    STRIDE = 1 << 32

    def __init__(self):
        self.buffers = []  # (base, array, writer, reader)

    def add(self, array):
        array = np.ascontiguousarray(array, dtype=np.float32).reshape(-1)
        base = self.STRIDE * (len(self.buffers) + 1)
        self.buffers.append((base, array, None, None))
        return base

    def array(self, addr):
        for base, array, _, _ in self.buffers:
            if base == addr:
                return array
        raise KeyError(addr)

    def start_launch(self):
        self.buffers = [(b, a, np.full(a.size, -1, np.int64), np.full(a.size, -1, np.int64))
                        for b, a, _, _ in self.buffers]

    def _locate(self, addrs):
        if np.any(addrs % 4):
            raise KernelFault("misaligned global f32 access")
        found = np.zeros(addrs.size, bool)
        for i, (base, array, _, _) in enumerate(self.buffers):
            inside = (addrs >= base) & (addrs < base + 4 * array.size)
            found |= inside
            if inside.any():
                yield i, inside, ((addrs[inside] - base) // 4).astype(np.int64)
        if not found.all():
            raise KernelFault(f"global access outside every buffer at {hex(int(addrs[~found][0]))}")

    def load(self, addrs, threads):
        out = np.empty(addrs.size, np.float32)
        for i, inside, words in list(self._locate(addrs)):
            _, array, writer, reader = self.buffers[i]
            t = threads[inside]
            if np.any((writer[words] != -1) & (writer[words] != t)):
                raise KernelFault("global race: a word written by one thread is read by another")
            note_readers(reader, words, t)
            out[inside] = array[words]
        return out

    def store(self, addrs, threads, values):
        for i, inside, words in list(self._locate(addrs)):
            _, array, writer, reader = self.buffers[i]
            t = threads[inside]
            if np.unique(words).size != words.size:
                raise KernelFault("global race: two threads store to one word")
            if np.any((writer[words] != -1) & (writer[words] != t)):
                raise KernelFault("global race: two threads store to one word")
            if np.any((reader[words] != -1) & (reader[words] != t)):
                raise KernelFault("global race: a word read by one thread is written by another")
            writer[words] = t
            array[words] = values[inside]


def note_readers(reader, words, threads):
    """reader[w]: -1 nobody, a thread id, or -2 for several threads."""
    order = np.lexsort((threads, words))
    w, t = words[order], threads[order]
    first = np.r_[True, w[1:] != w[:-1]]
    starts = np.flatnonzero(first)
    uw = w[starts]
    lo = t[starts]
    hi = t[np.r_[starts[1:], w.size] - 1]
    single = lo == hi
    old = reader[uw]
    reader[uw] = np.where(single & ((old == -1) | (old == lo)), lo, -2)


# ---------------------------------------------------------------- arithmetic


def fma_f32(a, b, c):
    """a * b + c rounded once to f32. The product is exact in f64; the sum is
    made exact by TwoSum and rounded to odd in f64, after which rounding to
    f32 is correct (f64 has more than 2 + 24 bits)."""
    with np.errstate(all="ignore"):
        p = a.astype(np.float64) * b.astype(np.float64)
        c64 = c.astype(np.float64)
        s = p + c64
        bb = s - p
        err = (p - (s - bb)) + (c64 - bb)
        even = (s.view(np.uint64) & np.uint64(1)) == 0
        fix = (err != 0) & even & np.isfinite(s)
        s = np.where(fix, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
        return s.astype(np.float32)


def f32_op(op):
    def run(a, b):
        with np.errstate(all="ignore"):
            return op(a, b).astype(np.float32)
    return run


F32_BINARY = {
    "add.f32": f32_op(np.add),
    "sub.f32": f32_op(np.subtract),
    "mul.f32": f32_op(np.multiply),
    "div.rn.f32": f32_op(np.divide),
    "min.f32": f32_op(np.fmin),  # a NaN operand gives the other one
    "max.f32": f32_op(np.fmax),
}


def u64_divide(op):
    def run(a, b):
        if np.any(b == 0):
            raise KernelFault("integer division by zero")
        return op(a, b)
    return run


def shr(a, b):
    return np.where(b >= 64, np.uint64(0), a >> np.minimum(b, np.uint64(63)))


U64_BINARY = {
    "add.u64": np.add,
    "sub.u64": np.subtract,
    "mul.lo.u64": np.multiply,
    "min.u64": np.minimum,
    "div.u64": u64_divide(np.floor_divide),
    "rem.u64": u64_divide(np.remainder),
    "shr.u64": shr,
}
COMPARE = {"lt": np.less, "gt": np.greater, "eq": np.equal, "ne": np.not_equal}

# ---------------------------------------------------------------- launch

RUNNING, WAITING, EXITED = 0, 1, 2


class Launch:
    def __init__(self, kernel, grid, block, params, memory, step_limit):
        gx, gy, gz = grid
        bx, by, bz = block
        if gz != 1 or bz != 1:
            raise NotInterpreted("three-dimensional launches")
        if len(params) != len(kernel.params):
            raise ValueError(f"{kernel.name} takes {len(kernel.params)} parameters, got {len(params)}")
        self.k, self.mem, self.step_limit = kernel, memory, step_limit
        self.bt = bx * by
        self.blocks = gx * gy
        n = self.T = self.blocks * self.bt
        t = np.arange(n)
        local, blk = t % self.bt, t // self.bt
        self.thread = t
        self.block_of = blk
        self.sregs = {
            "%tid.x": (local % bx).astype(np.uint32), "%tid.y": (local // bx).astype(np.uint32),
            "%ctaid.x": (blk % gx).astype(np.uint32), "%ctaid.y": (blk // gx).astype(np.uint32),
            "%ntid.x": np.full(n, bx, np.uint32), "%ntid.y": np.full(n, by, np.uint32),
        }
        self.params = dict(zip(kernel.params, (np.uint64(p) for p in params)))
        self.regs = {r: np.zeros(n, DTYPES[ty]) for r, ty in kernel.regs.items()}
        self.defined = {r: np.zeros(n, bool) for r in kernel.regs}
        self.pc = np.zeros(n, np.int64)
        self.state = np.full(n, RUNNING, np.int8)
        self.shared_words = sum(-(-size // 128) * 128 for _, size in kernel.shared.values()) // 4
        self.smem = np.zeros((self.blocks, self.shared_words), np.float32)
        self.sinit = np.zeros((self.blocks, self.shared_words), bool)
        self._new_phase(np.ones(self.blocks, bool))

    def _new_phase(self, blocks):
        if not hasattr(self, "swriter"):
            self.swriter = np.full((self.blocks, self.shared_words), -1, np.int64)
            self.sreader = np.full((self.blocks, self.shared_words), -1, np.int64)
        self.swriter[blocks] = -1
        self.sreader[blocks] = -1

    # ---- operands

    def read(self, op, mask):
        kind, v = op
        if kind in DTYPES or kind == "mem":  # [reg]: the register's value is the address
            if not self.defined[v][mask].all():
                raise KernelFault(f"{v} read before it is written")
            return self.regs[v][mask]
        if kind == "imm":
            return np.uint64(v)
        if kind == "flt":
            return v
        if kind == "sreg":
            return self.sregs[v][mask]
        if kind == "param":
            return self.params[v]
        if kind == "shared":
            return np.uint64(self.k.shared[v][0])
        raise AssertionError(kind)

    def write(self, op, mask, value):
        reg = op[1]
        self.regs[reg][mask] = value
        self.defined[reg][mask] = True

    def shared_words_of(self, addrs):
        if np.any(addrs % np.uint64(4)):
            raise KernelFault("misaligned shared f32 access")
        ok = np.zeros(addrs.size, bool)
        for base, size in self.k.shared.values():
            ok |= (addrs >= base) & (addrs < base + size)
        if not ok.all():
            raise KernelFault(f"shared access outside the declared arrays at {int(addrs[~ok][0])}")
        return (addrs // np.uint64(4)).astype(np.int64)

    # ---- execution

    def step(self, ins, mask):
        """Executes `ins` for the threads in `mask`; returns the threads that branch."""
        op = ins.opcode
        if ins.guard is not None:
            if not self.defined[ins.guard][mask].all():
                raise KernelFault(f"{ins.guard} read before it is written")
            g = self.regs[ins.guard]
            active = mask & (~g if ins.negate else g)
        else:
            active = mask
        o = ins.operands
        if op == "bra":
            return active
        if op == "ret":
            self.state[active] = EXITED
            return None
        if not active.any():
            return None
        if op in U64_BINARY:
            self.write(o[0], active, U64_BINARY[op](self.read(o[1], active), self.read(o[2], active)))
        elif op == "mad.lo.u64":
            a, b, c = (self.read(x, active) for x in o[1:])
            self.write(o[0], active, a * b + c)
        elif op in F32_BINARY:
            self.write(o[0], active, F32_BINARY[op](self.read(o[1], active), self.read(o[2], active)))
        elif op == "mad.rn.f32":
            a, b = self.read(o[1], active), self.read(o[2], active)
            c = np.broadcast_to(np.float32(self.read(o[3], active)), a.shape)
            self.write(o[0], active, fma_f32(a, b, c))
        elif op.startswith("setp."):
            cmp = COMPARE[op.split(".")[1]]
            dtype = np.uint32 if op.endswith(".u32") else np.uint64
            self.write(o[0], active, cmp(self.read(o[1], active), dtype(self.read(o[2], active))))
        elif op == "and.pred":
            self.write(o[0], active, self.read(o[1], active) & self.read(o[2], active))
        elif op in ("mov.u32", "mov.u64", "mov.f32", "cvt.u64.u32", "ld.param.u64"):
            dtype = DTYPES[self.k.regs[o[0][1]]]
            value = self.read(o[1], active)
            self.write(o[0], active, np.broadcast_to(np.asarray(value).astype(dtype), (int(active.sum()),)))
        elif op == "ld.global.f32":
            self.write(o[0], active, self.mem.load(self.read(o[1], active), self.thread[active]))
        elif op == "st.global.f32":
            self.mem.store(self.read(o[0], active), self.thread[active], self.read(o[1], active))
        elif op == "ld.shared.f32":
            self.write(o[0], active, self.shared_load(self.read(o[1], active), active))
        elif op == "st.shared.f32":
            self.shared_store(self.read(o[0], active), active, self.read(o[1], active))
        else:
            raise AssertionError(op)
        return None

    def shared_load(self, addrs, active):
        words, blk, t = self.shared_words_of(addrs), self.block_of[active], self.thread[active]
        if not self.sinit[blk, words].all():
            raise KernelFault("shared memory read before any thread of the block stored it")
        w = self.swriter[blk, words]
        if np.any((w != -1) & (w != t)):
            raise KernelFault("shared race: a word stored by one thread is read by another in the same phase")
        flat = blk * self.shared_words + words
        note_readers(self.sreader.reshape(-1), flat, t)
        return self.smem[blk, words]

    def shared_store(self, addrs, active, values):
        words, blk, t = self.shared_words_of(addrs), self.block_of[active], self.thread[active]
        flat = blk * self.shared_words + words
        if np.unique(flat).size != flat.size:
            raise KernelFault("shared race: two threads store to one word in the same phase")
        w, r = self.swriter[blk, words], self.sreader[blk, words]
        if np.any((w != -1) & (w != t)) or np.any((r != -1) & (r != t)):
            raise KernelFault("shared race: a word touched by one thread is stored by another in the same phase")
        self.swriter[blk, words] = t
        self.smem[blk, words] = values
        self.sinit[blk, words] = True

    def run(self):
        self.mem.start_launch()
        instrs, steps = self.k.instrs, 0
        while True:
            running = self.state == RUNNING
            if not running.any():
                if not self._release_barriers():
                    break
                continue
            steps += 1
            if steps > self.step_limit:
                raise KernelFault("step limit reached")
            pc = int(self.pc[running].min())
            if pc >= len(instrs):
                raise KernelFault("ran past the last instruction without ret")
            mask = running & (self.pc == pc)
            ins = instrs[pc]
            if ins.opcode == "bar.sync":
                self.state[mask] = WAITING
                continue
            taken = self.step(ins, mask)
            self.pc[mask] += 1
            if taken is not None:
                self.pc[taken] = self.k.labels[ins.operands[0][1]]
        if not (self.state == EXITED).all():
            raise KernelFault("threads left waiting at a barrier")

    def _release_barriers(self):
        waiting = self.state == WAITING
        if not waiting.any():
            return False
        blocks = np.unique(self.block_of[waiting])
        for b in blocks:
            members = self.block_of == b
            if np.any(members & (self.state == EXITED)):
                raise KernelFault(f"block {b}: a barrier that exited threads never reach")
            if np.unique(self.pc[members]).size != 1:
                raise KernelFault(f"block {b}: threads wait at different barriers")
        release = np.isin(self.block_of, blocks)
        self.state[release] = RUNNING
        self.pc[release] += 1
        freed = np.zeros(self.blocks, bool)
        freed[blocks] = True
        self._new_phase(freed)
        return True


def launch(text, grid, block, params, memory, step_limit=2_000_000):
    """Runs the module's kernel once over `grid` x `block` with `params`
    (ints: sizes, or addresses from `memory`)."""
    kernel = text if isinstance(text, Kernel) else Kernel(text)
    Launch(kernel, tuple(grid), tuple(block), list(params), memory, step_limit).run()
    return kernel
