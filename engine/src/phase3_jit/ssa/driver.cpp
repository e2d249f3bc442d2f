// translate_from_ir: the SSA road's pass driver, with its two own passes
// (value numbering with copy propagation, block layout) and the fallback.
//
// The driver is the one place that runs the SSA passes; the emitter
// (translate_ssa) only plans and emits what it is given. The pipeline reads
// as a list in translate_from_ir:
//   sccp_optimize, number_values, gvn_optimize_global, licm_optimize_ssa,
//   layout_blocks, then the emitter.
// When the pass checks are on (test runs: TQ_SSA_CHECKS=1), a function that
// is well-formed on entry is verified after every pass, and a pass that
// breaks the form stops the compile with a panic naming it. When the
// emitter refuses, the function as the emitter left it (phis lowered, spill
// pairs inserted) is lowered to an instruction list and compiled by the
// baseline translator; there is no second fallback.
//
// number_values assumes SSA form and keeps it: a replaced instruction still
// defines its value (now as a Copy), so every use stays dominated. Its key
// table is reset at each block, so a value is only ever replaced by one
// computed earlier in its own block, which dominates it; the copy map is
// function-wide, which is safe because a copy's source dominates the copy.
// layout_blocks changes the order of the block list and nothing else.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>

#include "phase3_jit/ssa/ssa_emit.hpp"
#include "phase3_jit/ssa/value_table.hpp"
#include "phase3_jit/translate.hpp"

namespace phase3_jit {

namespace {

// ---- Value numbering --------------------------------------------------------

// Operator key codes: the comparison codes 10..15 are keyed as
// 14, 15, 10, 11, 12, 13; every other code as itself.
uint8_t binop_key_code(uint8_t op) {
    static constexpr uint8_t kComparisons[6] = {14, 15, 10, 11, 12, 13};
    constexpr uint8_t kEq = static_cast<uint8_t>(types::BinOpKind::Eq);
    return types::ops::is_comparison(op) ? kComparisons[op - kEq] : op;
}

void put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t binop_key(const IrOp::BinOp &x, DigestFn digest) {
    uint8_t bytes[21] = {0x67, 0x76, 0x6E, 0x00, binop_key_code(x.op)};
    put_u64(bytes + 5, x.lhs);
    put_u64(bytes + 13, x.rhs);
    return digest(std::span<const uint8_t>(bytes));
}

uint64_t unop_key(const IrOp::UnOp &x, DigestFn digest) {
    uint8_t bytes[13] = {0x67, 0x76, 0x6E, 0x01, x.op};
    put_u64(bytes + 5, x.operand);
    return digest(std::span<const uint8_t>(bytes));
}

// ---- Block layout -----------------------------------------------------------

struct ChainEdge {
    uint64_t weight;
    size_t p, q;  // positions, p < q
};

size_t find_root(std::vector<size_t> &parent, size_t x) {
    size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        const size_t up = parent[x];
        parent[x] = root;
        x = up;
    }
    return root;
}

}  // namespace

void number_values(FlatIrFunction &f, DigestFn digest) {
    ValueTable<ValueId> copies;
    copies.reserve_dense(dense_value_bound(f));
    auto through = [&](ValueId v) {
        const ValueId *c = copies.find(v);
        return c ? *c : v;
    };
    // The key table: open addressing over the digests, an entry per key for
    // the whole function, valid only in the block that entered it (a stamp).
    struct Entry {
        uint64_t key;
        uint32_t block;  // 0: empty; else 1 + the block's position
        ValueId value;
        uint8_t unary, code;
        ValueId a, b;  // operands as keyed, to confirm a hit
    };
    size_t keyed_kinds = 0;
    for (const FlatBlock &b : f.blocks)
        for (const FlatInstr &ins : b.instrs) keyed_kinds += ins.op.is<IrOp::BinOp>() || ins.op.is<IrOp::UnOp>();
    std::vector<Entry> table(std::bit_ceil(2 * keyed_kinds + 2), Entry{0, 0, 0, 0, 0, 0, 0});
    const size_t mask = table.size() - 1;
    for (size_t bi = 0; bi < f.blocks.size(); ++bi) {
        const auto stamp = static_cast<uint32_t>(bi + 1);
        for (FlatInstr &ins : f.blocks[bi].instrs) {
            IrOp &op = ins.op;
            if (auto *x = op.as<IrOp::BinOp>()) {
                x->lhs = through(x->lhs);
                x->rhs = through(x->rhs);
            } else if (auto *x = op.as<IrOp::UnOp>()) {
                x->operand = through(x->operand);
            } else if (auto *x = op.as<IrOp::Copy>()) {
                x->src = through(x->src);
            }
            if (ins.no_cse) continue;
            uint8_t unary, code;
            ValueId a, b = 0;
            uint64_t key = 0;
            if (auto *x = op.as<IrOp::BinOp>()) {
                const IrOp::BinOp k{through(x->lhs), through(x->rhs), x->op};
                key = binop_key(k, digest);
                unary = 0, code = k.op, a = k.lhs, b = k.rhs;
            } else if (auto *x = op.as<IrOp::UnOp>()) {
                const IrOp::UnOp k{through(x->operand), x->op};
                key = unop_key(k, digest);
                unary = 1, code = k.op, a = k.operand;
            } else {
                continue;
            }
            if (key == 0 || !ins.dst) continue;
            size_t at = (key * 0x9E3779B97F4A7C15ull) >> 32 & mask;
            while (table[at].block != 0 && table[at].key != key) at = (at + 1) & mask;
            Entry &e = table[at];
            if (e.block != stamp) {  // empty, or entered by an earlier block
                e = Entry{key, stamp, *ins.dst, unary, code, a, b};
                continue;
            }
            if (e.value == *ins.dst) continue;
            if (e.unary != unary || e.code != code || e.a != a || e.b != b) continue;  // a digest collision
            const ValueId v = e.value;
            copies.set(*ins.dst, v);
            op = IrOp::Copy{v};
        }
    }
}

void layout_blocks(FlatIrFunction &f) {
    const size_t n = f.blocks.size();
    if (n < 2) return;

    // Edge weights; setting replaces. Ordered by (from, to), which fixes the
    // order of equal weights from one position.
    const std::unordered_map<BlockId, size_t> first = running_blocks(f);
    std::map<std::pair<BlockId, BlockId>, uint64_t> weight;
    for (size_t i = 0; i < n; ++i) {
        const BlockId from = f.blocks[i].id;
        for (const FlatInstr &ins : f.blocks[i].instrs) {
            if (auto *br = ins.op.as<IrOp::Branch>()) {
                weight[{from, br->then_block}] = 10;
                weight[{from, br->else_block}] = 3;
            } else if (auto *j = ins.op.as<IrOp::Jump>()) {
                auto t = first.find(j->target);
                weight[{from, j->target}] = t != first.end() && t->second <= i ? 100 : 5;
            }
        }
    }

    // Positions and neighbours. An id stands for the first block carrying
    // it, the block that runs: a later block with the same id takes no edge,
    // so it stays behind the first and never starts running instead of it.
    const std::unordered_map<BlockId, size_t> &position = first;
    std::vector<std::vector<std::pair<size_t, uint64_t>>> adjacent(n);
    for (const auto &[pair, w] : weight) {
        auto a = position.find(pair.first), b = position.find(pair.second);
        if (a == position.end() || b == position.end()) continue;
        adjacent[a->second].emplace_back(b->second, w);
        adjacent[b->second].emplace_back(a->second, w);
    }
    std::vector<ChainEdge> edges;
    for (size_t p = 0; p < n; ++p)
        for (auto [q, w] : adjacent[p])
            if (p < q) edges.push_back({w, p, q});
    std::stable_sort(edges.begin(), edges.end(), [](const ChainEdge &a, const ChainEdge &b) { return a.weight > b.weight; });

    // Chains: heaviest edges first, never closing a cycle.
    std::vector<size_t> parent(n);
    for (size_t i = 0; i < n; ++i) parent[i] = i;
    std::vector<std::vector<size_t>> neighbours(n);
    for (const ChainEdge &e : edges) {
        const size_t rp = find_root(parent, e.p), rq = find_root(parent, e.q);
        if (rp == rq) continue;
        parent[rp] = rq;
        neighbours[e.p].push_back(e.q);
        neighbours[e.q].push_back(e.p);
    }

    // Order: a preorder walk from the entry, then whatever it did not reach.
    auto entry = position.find(f.entry);
    const size_t start = entry == position.end() ? 0 : entry->second;
    std::vector<bool> seen(n, false);
    std::vector<size_t> order;
    order.reserve(n);
    std::vector<std::pair<size_t, size_t>> stack;  // (position, next neighbour)
    seen[start] = true;
    order.push_back(start);
    stack.push_back({start, 0});
    while (!stack.empty()) {
        auto &[p, next] = stack.back();
        if (next == neighbours[p].size()) {
            stack.pop_back();
            continue;
        }
        const size_t q = neighbours[p][next++];
        if (seen[q]) continue;
        seen[q] = true;
        order.push_back(q);
        stack.push_back({q, 0});
    }
    for (size_t p = 0; p < n; ++p)
        if (!seen[p]) order.push_back(p);

    std::vector<FlatBlock> blocks;
    blocks.reserve(n);
    for (size_t p : order) blocks.push_back(std::move(f.blocks[p]));
    f.blocks = std::move(blocks);
}

bool ssa_pass_checks() {
    static const bool on = [] {
        const char *v = std::getenv("TQ_SSA_CHECKS");
        return v && v[0] == '1';
    }();
    return on;
}

namespace {

// After `pass`, the function must still have the form every pass and the
// emitter rely on.
void check_form(const FlatIrFunction &f, const char *pass) {
    const SsaVerdict v = verify_ssa(f);
    if (!v.ok())
        TQ_PANIC("SSA pass %s broke the form of %s: %s (block %u, instruction %u, v%u)", pass, f.name.c_str(),
                 ssa_fault_message(v.fault), v.block, v.instr, v.value);
}

}  // namespace

TranslatedFn translate_from_ir(FlatIrFunction &f, SsaEmitFn emit) {
    // A function that is not well-formed on entry goes through the passes
    // (they accept anything) and is refused by the emitter; it is not
    // checked between passes, since no pass is to blame for its form.
    const bool check = ssa_pass_checks() && verify_ssa(f).ok();
    auto after = [&](const char *pass) {
        if (check) check_form(f, pass);
    };
    sccp_optimize(f);
    after("sccp_optimize");
    number_values(f);
    after("number_values");
    gvn_optimize_global(f);
    after("gvn_optimize_global");
    licm_optimize_ssa(f);
    after("licm_optimize_ssa");
    layout_blocks(f);
    after("layout_blocks");

    TranslatedFn out;
    emit(out, f);
    if (!out.failed()) {
        note_ssa_road(SsaRoad::Emitter);
        return out;
    }

    auto lowered = flat_ir_to_compiled_fn(f);
    if (!lowered) return TranslatedFn::failure();
    TranslatedFn t = translate_record(*lowered);
    if (t.failed()) return t;
    if (const auto *rt = f.ret_type.as<IrType::Int>()) {
        if (rt->bits == 32) t.returns_i32 = 1;
        else if (rt->bits == 64) t.returns_i32 = 0;
    }
    note_ssa_road(SsaRoad::Fallback);
    return t;
}

}  // namespace phase3_jit
