// The C interface's records and helpers, seen from C++ (c_interface.cpp and
// the tests). The records are those of poly.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "c_interface/poly.h"
#include "polyhedral/polyhedral.hpp"
#include "types/result.hpp"
#include "types/types.hpp"

namespace ffi {

using PolyConfig = ::PolyConfig;
using PolyResult = ::PolyResult;
using PolyHintRecord = ::PolyHintRecord;
using AdjointPairRecord = ::AdjointPairRecord;

// The only state that outlives a call (0 at load). Exchanged, so concurrent
// inits print one line.
extern std::atomic<uint8_t> ENGINE_INITIALIZED;

// NULL or an empty length gives an empty list; an unreadable record gives
// "Failed to deserialize instruction at offset {} (byte: 0x{:02x})".
types::Result<std::vector<types::Instr>, std::string> deserialize_instr_stream(const uint8_t *bytes, size_t len);

// 1 to 4 from the features the process may use (x86_emitter::host_simd_level;
// the features are probed once per process).
uint8_t detect_simd_level_internal();

// The four payload bytes of a hint record.
std::array<uint8_t, 4> hint_to_slot_bytes(const polyhedral::SimdHintKind &kind);

}  // namespace ffi
