// The translated code record and its execution.
//
// Calling convention of generated code: entered as `uint64_t f(uint64_t *slots)`;
// slot k at [rdi + 8k]; the result leaves in rax as raw 64 bits. The cell just
// below slot 0 ([rdi - 8]) is the error cell: it is 0 on entry, and code that
// must stop the run (a zero divisor) stores an ErrorCode there and returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "phase3_jit/memory/arena.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/result.hpp"
#include "types/types.hpp"

namespace phase3_jit {

inline constexpr int32_t kErrorCellDisp = -8;

// Values generated code stores into the error cell.
enum ErrorCode : uint64_t {
    kErrNone = 0,
    kErrDivisionByZero = 1,
};

inline constexpr uint64_t kNoAllocId = ~uint64_t{0};

// FNV-1a 64-bit.
inline uint64_t fnv1a64(const uint8_t *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// What a translator returns. Move-only (it owns its ExecMem).
struct TranslatedFn {
    enum Kind : uint64_t { Code = 0, CodeWithStat = 1, Failed = 2 };

    uint64_t kind = Failed;
    uint64_t stat = 0;
    ExecMem code;
    uint64_t alloc_id = kNoAllocId;
    uint64_t code_hash = 0;
    uint16_t slot_count = 0;
    uint8_t returns_i32 = 0;
    uint8_t returns_f64 = 0;
    mutable std::atomic<uint8_t> needs_finalize{1};  // cleared by the first run (const kernels run it)

    TranslatedFn() = default;
    TranslatedFn(TranslatedFn &&o) noexcept;
    TranslatedFn &operator=(TranslatedFn &&o) noexcept;
    TranslatedFn(const TranslatedFn &) = delete;
    TranslatedFn &operator=(const TranslatedFn &) = delete;

    bool failed() const { return kind == Failed; }
    static TranslatedFn failure() { return TranslatedFn{}; }
    ResultKind result_kind() const {
        return returns_f64 ? ResultKind::F64 : returns_i32 ? ResultKind::I32 : ResultKind::I64;
    }
};

// Places finished code on the calling thread and makes its record: entry,
// hash, slot count, result kind, and the arena record id whose runs are
// counted. Failed when no executable memory could be had.
TranslatedFn make_record(std::span<const uint8_t> code, uint16_t slot_count, ResultKind kind,
                         TranslatedFn::Kind outcome = TranslatedFn::Code);

// A slot array with room for max(256, slot_count + 32, at_least) cells and the
// error cell in front of slot 0. The error cell and slots below
// max(slot_count + 32, at_least) are zero; further room in an inline array is
// not written. Arrays of up to 256 cells live inline (no heap allocation).
class SlotArray {
public:
    explicit SlotArray(size_t slot_count, size_t at_least = 0);
    SlotArray(const SlotArray &) = delete;
    SlotArray &operator=(const SlotArray &) = delete;
    bool on_heap() const { return heap_ != nullptr; }
    uint64_t *slots() { return cells_ + 1; }
    size_t size() const { return n_; }
    uint64_t error_code() const { return cells_[0]; }

private:
    static constexpr size_t kInline = 256;
    static constexpr size_t kZeroBlock = 4;  // cells zeroed at a time
    // The error cell, kInline slots, and the tail of the last zeroed block.
    uint64_t inline_[kInline + kZeroBlock];
    std::unique_ptr<uint64_t[]> heap_;
    uint64_t *cells_;
    size_t n_;
};

// Make a record runnable on the calling thread: check that its code can run
// here (owning thread alive and current, record not evicted), seal pending
// pages on first use, and return the entry address. Every direct caller of
// generated code goes through this.
types::Result<uint64_t (*)(uint64_t *), types::RuntimeError> prepare_call(const TranslatedFn &fn);

// The code bytes as placed (for integrity checks and dumps), after the same
// thread check as prepare_call.
types::Result<std::span<const uint8_t>, types::RuntimeError> code_bytes(const TranslatedFn &fn);

// Integrity check: the placed bytes still hash to code_hash.
types::Result<bool, types::RuntimeError> code_intact(const TranslatedFn &fn);

// The slot cell an argument becomes: integers sign- or zero-extended by their
// own signedness, F64 as its bits, F32 as its bits in the low half, Bool 0/1.
uint64_t value_to_cell(const types::Value &v);

// Runs a record with arguments in slots 0, 1, ... (at most slot_count + 32 of
// them; further ones are ignored); counts the run on the code's arena record
// (as it starts);
// wraps rax by the record's result kind. Fails with DivisionByZero when the code reports it, and with
// InvalidOperation when the code cannot run on this thread.
types::Result<types::Value, types::RuntimeError> execute(const TranslatedFn &fn,
                                                         std::span<const types::Value> args);

// Runs an entry (from prepare_call) once per element over arrays of 8-byte
// words at any byte address, in a slot array for `slot_count` slots: for
// element i, slot j gets word i of array `inputs[j]`, the code runs once, and
// its raw result word becomes word i of the array at `output`. Stops at the
// first run whose code stores an error code and returns that code (the words
// of the elements before it written); kErrNone when every element ran. Counts
// no use (the caller counts the call).
ErrorCode run_over_arrays(uint64_t (*entry)(uint64_t *), uint16_t slot_count, std::span<const uint64_t> inputs,
                          uint64_t output, uint64_t n_elements);

// Result kind text: "I64", "I32" or "F64".
const char *result_kind_name(const TranslatedFn &fn);

}  // namespace phase3_jit
