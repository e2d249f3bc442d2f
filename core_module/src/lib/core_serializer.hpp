// Trace wire bytes to and from instruction lists, for the core module's
// functions (the Python-facing tuple serializer is serializer.cpp's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/types.hpp"

namespace tarquel_core {

// The records of a list, concatenated in order; nothing when an instruction
// has no record (shape lists the format cannot carry).
std::optional<std::vector<uint8_t>> serialize_instrs(const std::vector<types::Instr> &instrs);

// Reads a whole stream. On undecodable bytes: the text
// "Failed to deserialize instruction at offset {pos} (byte: 0x{b})", which
// callers raise as ValueError. An empty input gives an empty list.
std::variant<std::vector<types::Instr>, std::string> deserialize_stream(const uint8_t *bytes, size_t len);

}  // namespace tarquel_core
