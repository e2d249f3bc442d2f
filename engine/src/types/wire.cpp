// The trace wire format: reading and writing one record, and whole streams.
//
// Both directions walk the row of the instruction table for the kind and bind
// its fields to the struct members by position. The reader checks every read
// against the bytes left, so a short or malformed record is refused without
// looking past the input; the writer refuses an instruction whose record would
// read back as a different instruction.
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include "types/instr_table.hpp"
#include "types/members.hpp"
#include "types/types.hpp"

namespace types {

namespace {

static_assert(std::endian::native == std::endian::little, "records are copied as host words");

using table::Field;
using table::kKinds;

// ---- Binding fields to members --------------------------------------------

static_assert(table::kMaxFields == kMaxMembers);

// The member type a field binds to.
template <Field F> struct MemberOf;
template <> struct MemberOf<Field::Slot> { using type = Slot; };
template <> struct MemberOf<Field::U8> { using type = uint8_t; };
template <> struct MemberOf<Field::U16> { using type = uint16_t; };
template <> struct MemberOf<Field::U32> { using type = uint32_t; };
template <> struct MemberOf<Field::U64> { using type = uint64_t; };
template <> struct MemberOf<Field::I32> { using type = int32_t; };
template <> struct MemberOf<Field::I64> { using type = int64_t; };
template <> struct MemberOf<Field::F32> { using type = float; };
template <> struct MemberOf<Field::F64> { using type = double; };
template <> struct MemberOf<Field::Bool> { using type = bool; };
template <> struct MemberOf<Field::BinOpCode> { using type = uint8_t; };
template <> struct MemberOf<Field::UnOpCode> { using type = uint8_t; };
template <> struct MemberOf<Field::ReduceCode> { using type = uint8_t; };
template <> struct MemberOf<Field::DTypeCode> { using type = uint8_t; };
template <> struct MemberOf<Field::LayoutCode> { using type = uint8_t; };
template <> struct MemberOf<Field::Op12Kind> { using type = uint8_t; };
template <> struct MemberOf<Field::TileKind> { using type = uint8_t; };
template <> struct MemberOf<Field::ShapeHead> { using type = std::vector<uint64_t>; };
template <> struct MemberOf<Field::ShapeTail> { using type = std::vector<uint64_t>; };

// Calls f(std::integral_constant<Field, F>{}, member) for each field of kind K.
template <size_t K, typename Alt, typename Fn> void for_each_field(Alt &alt, Fn &&fn) {
    constexpr size_t kCount = kKinds[K].field_count;
    auto members = tie_members<kCount>(alt);
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr Field f = kKinds[K].fields[I];
                using M = std::remove_reference_t<std::tuple_element_t<I, decltype(members)>>;
                static_assert(std::is_same_v<std::remove_const_t<M>, typename MemberOf<f>::type>,
                              "a table field does not match its member's type");
                fn(std::integral_constant<Field, f>{}, std::get<I>(members));
            }(),
            ...);
    }(std::make_index_sequence<kCount>{});
}

// ---- Reader -----------------------------------------------------------------

class Reader {
public:
    Reader(const uint8_t *p, size_t len) : p_(p), left_(len) {}

    // Copies sizeof(T) bytes into out; false, without reading, when fewer are left.
    template <typename T> bool take(T &out) {
        if (left_ < sizeof(T)) return false;
        std::memcpy(&out, p_, sizeof(T));
        p_ += sizeof(T);
        left_ -= sizeof(T);
        return true;
    }
    bool take_extents(std::vector<uint64_t> &out, size_t n) {
        if (left_ / 8 < n) return false;
        out.resize(n);
        if (n != 0) std::memcpy(out.data(), p_, 8 * n);
        p_ += 8 * n;
        left_ -= 8 * n;
        return true;
    }
    const uint8_t *pos() const { return p_; }
    size_t left() const { return left_; }

private:
    const uint8_t *p_;
    size_t left_;
};

template <size_t K> std::optional<Instr> read_kind(Reader &in) {
    std::variant_alternative_t<K, Instr::Variant> alt{};
    bool ok = true;
    uint16_t extents = 0;  // count of the shape lists, once read
    for_each_field<K>(alt, [&]<Field F>(std::integral_constant<Field, F>, auto &m) {
        if (!ok) return;
        if constexpr (F == Field::Bool) {
            uint8_t b = 0;
            ok = in.take(b);
            m = b != 0;
        } else if constexpr (table::code_bound(F) != 0) {
            ok = in.take(m) && m < table::code_bound(F);
        } else if constexpr (F == Field::ShapeHead) {
            // The count covers every list of the record: check the whole
            // record is present before allocating any of them.
            constexpr size_t kPerExtent = kKinds[K].bytes_per_extent();
            ok = in.take(extents) && in.left() / kPerExtent >= extents && in.take_extents(m, extents);
        } else if constexpr (F == Field::ShapeTail) {
            ok = in.take_extents(m, extents);
        } else {
            ok = in.take(m);
        }
    });
    if (!ok) return std::nullopt;
    return Instr(std::move(alt));
}

using ReadFn = std::optional<Instr> (*)(Reader &);
constexpr auto kReaders = []<size_t... K>(std::index_sequence<K...>) {
    return std::array<ReadFn, sizeof...(K)>{&read_kind<K>...};
}(std::make_index_sequence<kInstrKindCount>{});

// ---- Writer -----------------------------------------------------------------

class Writer {
public:
    Writer() { out_.reserve(16); }
    template <typename T> void put(const T &v) {
        const auto *b = reinterpret_cast<const uint8_t *>(&v);
        out_.insert(out_.end(), b, b + sizeof(T));
    }
    void put_extents(const std::vector<uint64_t> &v) {
        const auto *b = reinterpret_cast<const uint8_t *>(v.data());
        out_.insert(out_.end(), b, b + 8 * v.size());
    }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

template <size_t K> bool write_kind(const Instr &ins, Writer &out) {
    const auto &alt = std::get<K>(ins.v);
    bool ok = true;
    size_t extents = 0;
    out.put(kKinds[K].opcode);
    for_each_field<K>(alt, [&]<Field F>(std::integral_constant<Field, F>, const auto &m) {
        if (!ok) return;
        if constexpr (F == Field::Bool) {
            out.put(static_cast<uint8_t>(m ? 1 : 0));
        } else if constexpr (table::code_bound(F) != 0) {
            // A code the reader would refuse makes no record.
            ok = m < table::code_bound(F);
            out.put(m);
        } else if constexpr (F == Field::ShapeHead) {
            // The count is 16 bits wide.
            extents = m.size();
            ok = extents <= 0xFFFF;
            if (ok) {
                out.put(static_cast<uint16_t>(extents));
                out.put_extents(m);
            }
        } else if constexpr (F == Field::ShapeTail) {
            // Every list of the record has the head's count: a list of another
            // length would come back padded or cut, a different instruction.
            ok = m.size() == extents;
            if (ok) out.put_extents(m);
        } else {
            out.put(m);
        }
    });
    return ok;
}

using WriteFn = bool (*)(const Instr &, Writer &);
constexpr auto kWriters = []<size_t... K>(std::index_sequence<K...>) {
    return std::array<WriteFn, sizeof...(K)>{&write_kind<K>...};
}(std::make_index_sequence<kInstrKindCount>{});

}  // namespace

std::optional<std::pair<Instr, size_t>> deserialize_instr(const uint8_t *bytes, size_t len) {
    if (len == 0) return std::nullopt;
    int kind = table::kOpcodeToKind[bytes[0]];
    if (kind < 0) return std::nullopt;
    Reader in(bytes + 1, len - 1);
    std::optional<Instr> ins = kReaders[static_cast<size_t>(kind)](in);
    if (!ins) return std::nullopt;
    return std::pair{std::move(*ins), static_cast<size_t>(in.pos() - bytes)};
}

std::optional<std::vector<uint8_t>> serialize_instr(const Instr &instr) {
    Writer out;
    if (!kWriters[instr.kind()](instr, out)) return std::nullopt;
    return out.take();
}

StreamResult deserialize_stream(const uint8_t *bytes, size_t len) {
    StreamResult r;
    size_t pos = 0;
    while (pos < len) {
        auto one = deserialize_instr(bytes + pos, len - pos);
        if (!one) {
            r.error_pos = pos;
            break;
        }
        r.instrs.push_back(std::move(one->first));
        pos += one->second;
    }
    return r;
}

std::optional<std::vector<uint8_t>> serialize_stream(const std::vector<Instr> &instrs) {
    std::vector<uint8_t> out;
    for (const Instr &ins : instrs) {
        auto rec = serialize_instr(ins);
        if (!rec) return std::nullopt;
        out.insert(out.end(), rec->begin(), rec->end());
    }
    return out;
}

}  // namespace types
