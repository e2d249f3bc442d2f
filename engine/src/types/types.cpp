#include "types/types.hpp"

#include "types/instr_table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace types {

namespace {

constexpr std::array<const char *, 11> kTagNames = {
    "I64", "I32", "I16", "I8", "U64", "U32", "U16", "U8", "F64", "F32", "Bool",
};

std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace

const char *instr_kind_name(size_t kind) {
    return kind < table::kKinds.size() ? table::kKinds[kind].name : "?";
}

const char *value_tag_name(Value::Tag tag) {
    auto i = static_cast<size_t>(tag);
    return i < kTagNames.size() ? kTagNames[i] : "?";
}

std::string RuntimeError::debug() const {
    switch (kind) {
    case Kind::TypeError: return "TypeError(" + quoted(message) + ")";
    case Kind::DivisionByZero: return "DivisionByZero";
    case Kind::IndexOutOfBounds:
        return "IndexOutOfBounds { index: " + std::to_string(index) + ", len: " + std::to_string(len) + " }";
    case Kind::SlotOverflow: return "SlotOverflow { slot: " + std::to_string(slot) + " }";
    case Kind::InvalidOperation: return "InvalidOperation(" + quoted(message) + ")";
    case Kind::StackOverflow: return "StackOverflow";
    case Kind::Unimplemented: return "Unimplemented(" + quoted(message) + ")";
    }
    return "?";
}

uint32_t slot_count_32(const std::vector<Instr> &code) {
    uint32_t hi = 0;
    for (const auto &ins : code) for_each_counted_slot(ins, [&](Slot s) { hi = std::max<uint32_t>(hi, s); });
    return hi + 1;
}

bool names_slot_65535(const std::vector<Instr> &code) { return slot_count_32(code) > 0xFFFF; }

}  // namespace types
