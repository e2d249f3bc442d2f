// The tracing JIT's recorder and trace compiler.
//
//   instructions ──record_instruction──▶ Trace ──optimize_trace──▶ list
//        (simplification, value numbering)        (constant propagation)
//                                           ──▶ translate ──▶ CompiledTrace
//
// Contract of every rewrite here: each instruction becomes exactly one
// instruction (jumps keep their offsets), and the rewritten list computes what
// the given one computes: the same value of the same class, the same
// DivisionByZero stop, the same steps. The one visible change allowed is a
// result kind going from I64 to I32 where a Move now carries a 32-bit value
// of the same number. A list the translator refuses (phase3_jit::refuses
// under its parameter count) is recorded and propagated without any rewrite,
// so refusals stay refusals.
//
// Knowledge is kept valid as follows (recorder and propagation alike):
//   - an instruction that writes a slot (phase3_jit::written_slot) first
//     forgets the slot's constant and every expression that names the slot,
//     as an operand or as the value's holder; then it enters its own
//     knowledge, and an expression whose destination is one of its operands
//     enters none;
//   - everything is forgotten at every jump target;
//   - algebraic simplification applies only to integer slots (for floats,
//     x + 0 is not x and x * 0 is not 0; bitwise operations on floats are
//     refused and must stay so), in the whole-trace class analysis;
//   - a slot whose writers disagree is an integer only through the reads that
//     see them, so a rewrite that drops or adds a read could change a class:
//     simplification and folding drop no read of a slot that some writer
//     could make a float (phase3_jit::maybe_float_slots); value numbering
//     makes a copy only when the holder, the destination and the expression
//     have one class (the reads it drops repeat the holder's own).
//   - in a list that makes floats, code that no path from the entry reaches
//     is left as given: its reads are no uses of a class, and the analysis
//     settles what only such code feeds by rules of its own;
//   - after a rewrite that read a slot which could hold a float, or one that
//     changed the parameter count (a dropped read of the highest slot that
//     only parameters fill: a slot's class depends on whether it is a
//     parameter), the recorder compares the recorded list's classes with the
//     given list's as it finishes, and undoes its rewrites on any difference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/hash.hpp"
#include "types/types.hpp"

namespace tracing_jit {

// ---- Recorded traces ----------------------------------------------------------

struct TraceInstruction {
    types::Instr instr;   // as recorded, after the recorder's rewrites
    uint64_t offset = 0;  // the caller's position of the instruction; never interpreted
};

// No operation of this system adds a guard; the list stays empty.
struct GuardRecord {
    types::Slot slot = 0;
    uint8_t kind = 0;
};

struct Trace {
    uint32_t id = 0;
    std::vector<TraceInstruction> instrs;
    std::vector<GuardRecord> guards;
};

// The value-numbering key of a BinOp or UnOp: SipHash-1-3 with a zero key
// over [0x00, op, lhs lo, lhs hi, rhs lo, rhs hi] or [0x01, op, src lo, src
// hi]; nothing for every other kind. The destination is not part of the key.
std::optional<uint64_t> vn_hash(const types::Instr &instr);

// The digest the recorder keys expressions by; a test may force collisions.
using DigestFn = uint64_t (*)(std::span<const uint8_t>);

// What the recorder knows of the whole list before it records it: the caller
// holds the list, the recorder sees one instruction at a time. Made by
// plan_recording; a default plan allows no rewrite at all.
struct RecordingPlan {
    bool rewrite = false;               // no refusal in sight: rewrites may run
    std::vector<uint8_t> jump_targets;  // n + 1 flags: some jump lands on index i
    // The parameter count the list is compiled with (param_count_of).
    uint16_t param_count = 0;
    // Whole-trace class of every slot the list names (phase3_jit's analysis,
    // under that parameter count).
    std::vector<phase3_jit::SlotClass> classes;
    // The slots some writer could make a float (empty when none could): a
    // rewrite that drops a read of one could change its class.
    std::vector<uint8_t> maybe_float;
    // With floats: the instructions some path from the entry reaches. Code
    // that none reaches is recorded as given (its reads are no uses, and
    // the class analysis settles what only such code feeds by rules of its
    // own, which a rewrite there could upset).
    std::vector<uint8_t> reachable;
};

RecordingPlan plan_recording(std::span<const types::Instr> list);

// 1 + the highest slot read and written nowhere in the list (0 when none): the
// parameter count a trace of these instructions is compiled with
// (TraceCompiler::compute_param_count).
uint16_t param_count_of(std::span<const types::Instr> list);

// Records traces, rewriting on the fly. Calling order: start_recording,
// record_instruction once per instruction in list order (the list the plan
// was made from), finish_recording. Every recording must be finished before
// the next starts: trace ids index `traces()`.
class TraceRecorder {
public:
    explicit TraceRecorder(DigestFn digest = types::siphash13) : digest_(digest) {}

    // Begins a new trace (an unfinished one is discarded) with the next id.
    void start_recording(RecordingPlan plan = {});
    // Records a copy of `instr`. Without a current trace nothing is appended.
    void record_instruction(const types::Instr &instr, uint64_t offset);
    // Closes the current trace, appends it to traces() and returns its id;
    // nothing when no recording is under way.
    std::optional<uint32_t> finish_recording();

    const std::vector<Trace> &traces() const { return traces_; }
    const std::optional<Trace> &current() const { return current_; }

private:
    // An expression as the table confirms it (a digest is only its hash).
    struct Expr {
        uint8_t unary;  // 0 BinOp, 1 UnOp
        uint8_t op;
        types::Slot a, b;  // b is 0 for UnOp
        bool operator==(const Expr &) const = default;
    };
    struct VnEntry {
        Expr expr;
        types::Slot holder;
        uint64_t entered = 0;  // clock at entry; 0: never used in this recording
    };

    void forget_all() { consts_cleared_ = vn_cleared_ = ++clock_; }
    bool rewritable(const types::Instr &instr) const;
    bool is_int(types::Slot s) const;
    bool may_be_float(types::Slot s) const;
    bool drops_no_float_read(const types::Instr &given, const types::Instr &replacement) const;
    phase3_jit::SlotClass expression_class(const types::Instr &expr) const;
    std::optional<int64_t> constant(types::Slot s) const;
    std::optional<types::Instr> simplify(const types::Instr::BinOp &b) const;
    uint64_t digest(const Expr &e) const;
    const VnEntry *find_expr(const Expr &e, uint64_t key) const;
    void enter_expr(const Expr &e, uint64_t key, types::Slot holder);
    bool valid(const VnEntry &en) const;

    DigestFn digest_;
    std::vector<Trace> traces_;
    std::optional<Trace> current_;
    uint32_t next_trace_id_ = 0;

    // ---- Knowledge of the recording under way ----
    // Every event (a write, a clearing) takes the next clock value; an entry
    // is valid while nothing it depends on has a later stamp, so forgetting
    // never walks a table.
    RecordingPlan plan_;
    size_t index_ = 0;                 // index of the next recorded instruction
    // The given instructions where the recorded ones differ (lists that make
    // floats): what the recording falls back to when a class changed.
    std::vector<std::pair<size_t, types::Instr>> given_;
    bool touched_float_ = false;       // a rewrite read a slot that could hold a float
    uint64_t clock_ = 1;
    uint64_t consts_cleared_ = 1;
    uint64_t vn_cleared_ = 1;
    std::vector<uint64_t> written_;    // per slot: clock of its last write
    std::vector<uint64_t> const_at_;   // per slot: clock its constant was entered
    std::vector<int64_t> const_value_;
    std::vector<VnEntry> vn_;          // open addressing, capacity a power of two
};

// ---- Trace compiler --------------------------------------------------------------

struct CompiledTrace {
    phase3_jit::TranslatedFn code;
    uint64_t guard_count = 0;
    uint64_t instruction_count = 0;  // instructions handed to the translator
    uint32_t trace_id = 0;
    uint16_t param_count = 0;        // of the recorded instructions; informational
};

// Holds no state: plain functions of their arguments.
struct TraceCompiler {
    // Constant propagation: integer constants of LoadI64 and LoadI32, folded
    // into Add, Sub, Mul, BitAnd, BitOr and BitXor with wrap-around. One
    // output instruction per input, with its offset.
    static std::vector<TraceInstruction> optimize_trace(std::span<const TraceInstruction> instrs);
    // 1 + the highest slot read and written nowhere in the list (0 when none).
    static uint16_t compute_param_count(std::span<const TraceInstruction> instrs);
    // Propagates and translates as "trace_{id}". An empty trace or a
    // translation that fails gives the reason, in the translator's words
    // (phase3_jit::TranslateRefusal): the instruction, by its index in the
    // trace, and why.
    static types::Result<CompiledTrace, std::string> compile_trace(const Trace &trace);
    // The same with the loop optimiser run on the propagated list, as
    // "trace_{id}_tier2".
    static types::Result<CompiledTrace, std::string> compile_trace_tier2(const Trace &trace);
};

// ---- Tiers -----------------------------------------------------------------------
//
// A TracingJIT runs each trace's cached code and moves the trace up as its
// call count grows:
//
//   count after the call   tier        code made when the tier is entered
//   below 100              Baseline    none (compile_and_cache's code stays)
//   100 to 999             Optimized   compile_trace_tier2
//   1000 and more          Global      compile_trace_global
//
// A call runs the cached code first, then counts and retiers; the code a
// tier-up makes runs from the next call on. Every compilation is a pure
// function of the recorded trace, so a trace is compiled once per tier it
// enters (a recompilation on every call would make the same code again); a
// compilation that fails is not retried at that tier and the code cached
// before keeps running. Tier-up never changes a result.
//
// Compiled code lies in the arena of the thread that compiled it. A call whose
// cached code cannot run on the calling thread (another thread, or the owner
// has ended) returns the run's error and changes nothing: no count, no
// compilation. Only the thread that made the TracingJIT compiles for it (code
// in a mapping of its own runs anywhere, but a tier-up on another thread
// waits for the next call on the owner), so nothing is ever placed in a
// foreign arena.

enum class TraceTier : uint8_t { Baseline = 0, Optimized = 1, Global = 2 };

// FxHash of a 32-bit key: one multiplication.
struct FxHash {
    size_t operator()(uint32_t key) const noexcept { return static_cast<size_t>(key * 0x517cc1b727220a95ull); }
};

template <class V>
using TraceMap = std::unordered_map<uint32_t, V, FxHash>;

using RunResult = types::Result<types::Value, types::RuntimeError>;

class TracingJIT {
public:
    TracingJIT();  // owned by the calling thread

    TraceRecorder recorder;           // its traces are the source of every recompilation
    TraceMap<CompiledTrace> compiled;  // the code that runs for each trace id
    TraceMap<TraceTier> tiers;        // absent: Baseline
    TraceMap<uint64_t> hotness;       // execute_trace calls per trace id
    uint64_t tier2_threshold = 100;   // count from which a trace is Optimized
    uint64_t tier4_threshold = 1000;  // count from which a trace is Global
    uint64_t max_trace_length = 256;  // longest trace compile_and_cache compiles

    // First compilation of a recorded trace; true when `compiled` now holds
    // code for it. A trace longer than max_trace_length is refused with a
    // line on standard error (two for 257 to 512 instructions). When the
    // translation refuses the trace and `refusal` is given, it receives the
    // translator's reason.
    bool compile_and_cache(const Trace &trace, std::string *refusal = nullptr);

    // Runs the cached code of `id` (nothing when there is none), then counts
    // the call, retiers the trace and compiles it at a tier it has just
    // entered. Errors of the run come back inside the result.
    std::optional<RunResult> execute_trace(uint32_t id, std::span<const types::Value> args);

private:
    void enter_tier(uint32_t id, TraceTier tier);
    bool on_owner_thread() const;

    TraceMap<TraceTier> compiled_for_;  // the highest tier whose compilation was tried
    std::weak_ptr<const char> owner_;   // the creating thread's token; expires when it ends
};

// The Global tier's pipeline: propagation, the loop optimiser, the lifting
// into the flat SSA form and the SSA road's pass driver (its passes, the
// emitter, and the baseline translator on the lowered list where the emitter
// refuses), as "trace_{id}_tier4". Nothing for a list the lifting declines
// (jumps, floats, memory-writing kinds; see the lifting) or no road compiles.
std::optional<CompiledTrace> compile_trace_global(const Trace &trace);

}  // namespace tracing_jit
