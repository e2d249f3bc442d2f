// The translated code record and its execution.
#include <algorithm>
#include <cstring>

#include "phase3_jit/exec.hpp"
#include "types/panic.hpp"
#include "types/unaligned.hpp"

namespace phase3_jit {

namespace {

types::RuntimeError invalid(std::string msg) {
    types::RuntimeError e;
    e.kind = types::RuntimeError::Kind::InvalidOperation;
    e.message = std::move(msg);
    return e;
}

}  // namespace

// ---- The record --------------------------------------------------------------

TranslatedFn::TranslatedFn(TranslatedFn &&o) noexcept
    : kind(o.kind),
      stat(o.stat),
      code(std::move(o.code)),
      alloc_id(o.alloc_id),
      code_hash(o.code_hash),
      slot_count(o.slot_count),
      returns_i32(o.returns_i32),
      returns_f64(o.returns_f64),
      needs_finalize(o.needs_finalize.load()) {
    o.kind = Failed;
    o.alloc_id = kNoAllocId;
}

TranslatedFn &TranslatedFn::operator=(TranslatedFn &&o) noexcept {
    if (this == &o) return *this;
    kind = o.kind;
    stat = o.stat;
    code = std::move(o.code);
    alloc_id = o.alloc_id;
    code_hash = o.code_hash;
    slot_count = o.slot_count;
    returns_i32 = o.returns_i32;
    returns_f64 = o.returns_f64;
    needs_finalize.store(o.needs_finalize.load());
    o.kind = Failed;
    o.alloc_id = kNoAllocId;
    return *this;
}

TranslatedFn make_record(std::span<const uint8_t> bytes, uint16_t slot_count, ResultKind kind,
                         TranslatedFn::Kind outcome) {
    ExecMem mem = ExecMem::place(bytes.data(), bytes.size());
    if (mem.kind() == ExecMem::Failed) return TranslatedFn::failure();
    TranslatedFn fn;
    fn.kind = outcome;
    fn.alloc_id = mem.alloc_id();  // all ones for code in a mapping of its own
    fn.code = std::move(mem);
    fn.code_hash = fnv1a64(bytes.data(), bytes.size());
    fn.slot_count = slot_count;
    fn.returns_i32 = kind == ResultKind::I32;
    fn.returns_f64 = kind == ResultKind::F64;
    return fn;
}

const char *result_kind_name(const TranslatedFn &fn) { return result_kind_name(fn.result_kind()); }

// ---- Slot array --------------------------------------------------------------

SlotArray::SlotArray(size_t slot_count, size_t at_least)
    : n_(std::max({kInline, slot_count + 32, at_least})) {
    if (n_ <= kInline) {
        // The error cell and the cells the code can address, in whole blocks
        // of kZeroBlock cells (fixed-size stores: far cheaper than a string
        // store for the few dozen cells of a small kernel); the rest of the
        // room is left as it is.
        cells_ = inline_;
        const size_t cells = 1 + std::max(slot_count + 32, at_least);
        for (size_t i = 0; i < cells; i += kZeroBlock) std::memset(inline_ + i, 0, kZeroBlock * sizeof(uint64_t));
    } else {
        heap_ = std::make_unique<uint64_t[]>(n_ + 1);  // value-initialised: zeros
        cells_ = heap_.get();
    }
}

// ---- Running -----------------------------------------------------------------

types::Result<uint64_t (*)(uint64_t *), types::RuntimeError> prepare_call(const TranslatedFn &fn) {
    if (fn.failed()) return types::err(invalid("the function was not translated to native code"));
    if (!fn.code.runnable_here()) {
        auto e = fn.code.entry();  // carries the reason (other thread, ended thread, ...)
        return types::err(e.ok() ? invalid("code cannot run on this thread") : std::move(e.error()));
    }
    // The first run on the owning thread seals its pending pages; entry()
    // checks that this code's pages are executable in any case.
    if (fn.needs_finalize.load(std::memory_order_relaxed) && fn.needs_finalize.exchange(0)) finalize_arena();
    auto e = fn.code.entry();
    if (!e) return types::err(std::move(e.error()));
    return reinterpret_cast<uint64_t (*)(uint64_t *)>(const_cast<uint8_t *>(*e));
}

types::Result<std::span<const uint8_t>, types::RuntimeError> code_bytes(const TranslatedFn &fn) {
    if (fn.failed()) return types::err(invalid("the function was not translated to native code"));
    return fn.code.bytes();
}

types::Result<bool, types::RuntimeError> code_intact(const TranslatedFn &fn) {
    auto b = code_bytes(fn);
    if (!b) return types::err(std::move(b.error()));
    return fnv1a64(b->data(), b->size()) == fn.code_hash;
}

uint64_t value_to_cell(const types::Value &v) {
    using T = types::Value::Tag;
    switch (v.tag) {
    case T::I64: return static_cast<uint64_t>(v.i64);
    case T::U64: return v.u64;
    case T::I32: return static_cast<uint64_t>(int64_t{v.i32});
    case T::I16: return static_cast<uint64_t>(int64_t{v.i16});
    case T::I8: return static_cast<uint64_t>(int64_t{v.i8});
    case T::U32: return v.u32;
    case T::U16: return v.u16;
    case T::U8: return v.u8;
    case T::F64: {
        uint64_t bits;
        std::memcpy(&bits, &v.f64, 8);
        return bits;
    }
    case T::F32: {
        uint32_t bits;
        std::memcpy(&bits, &v.f32, 4);
        return bits;
    }
    case T::Bool: return v.b ? 1 : 0;
    }
    TQ_PANIC("value with unknown tag %u", static_cast<unsigned>(v.tag));
}

types::Result<types::Value, types::RuntimeError> execute(const TranslatedFn &fn,
                                                         std::span<const types::Value> args) {
    using Entry = uint64_t (*)(uint64_t *);
    // After the first run, code already known ready here needs one look at the
    // thread's arena; anything else takes the full checks.
    const uint8_t *ready = fn.needs_finalize.load(std::memory_order_relaxed) ? nullptr : fn.code.enter_ready();
    Entry code;
    if (ready) {
        code = reinterpret_cast<Entry>(const_cast<uint8_t *>(ready));
    } else {
        auto entry = prepare_call(fn);
        if (!entry) return types::err(std::move(entry.error()));
        code = *entry;
        fn.code.record_use();
    }

    SlotArray slots(fn.slot_count);
    const size_t nargs = std::min(args.size(), size_t{fn.slot_count} + 32);
    for (size_t i = 0; i < nargs; ++i) slots.slots()[i] = value_to_cell(args[i]);

    const uint64_t rax = code(slots.slots());

    switch (slots.error_code()) {
    case kErrNone: break;
    case kErrDivisionByZero: {
        types::RuntimeError e;
        e.kind = types::RuntimeError::Kind::DivisionByZero;
        return types::err(std::move(e));
    }
    default:
        TQ_PANIC("generated code stored unknown error code %llu",
                 static_cast<unsigned long long>(slots.error_code()));
    }

    switch (fn.result_kind()) {
    case ResultKind::F64: {
        double d;
        std::memcpy(&d, &rax, 8);
        return types::Value::make_f64(d);
    }
    case ResultKind::I32: return types::Value::make_i32(static_cast<int32_t>(static_cast<uint32_t>(rax)));
    case ResultKind::I64: break;
    }
    return types::Value::make_i64(static_cast<int64_t>(rax));
}

ErrorCode run_over_arrays(uint64_t (*entry)(uint64_t *), uint16_t slot_count, std::span<const uint64_t> inputs,
                          uint64_t output, uint64_t n_elements) {
    SlotArray slots(slot_count, inputs.size());
    uint64_t *cells = slots.slots();
    auto *out = reinterpret_cast<uint64_t *>(output);
    for (uint64_t i = 0; i < n_elements; ++i) {
        for (size_t j = 0; j < inputs.size(); ++j)
            cells[j] = types::load_unaligned(reinterpret_cast<const uint64_t *>(inputs[j]) + i);
        const uint64_t word = entry(cells);
        if (slots.error_code() != kErrNone) return static_cast<ErrorCode>(slots.error_code());
        types::store_unaligned(out + i, word);
    }
    return kErrNone;
}

}  // namespace phase3_jit
