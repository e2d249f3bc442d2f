// What every compile function of _tarquel_core shares once its translator has
// returned a record: the registry steps and the dictionary entries that
// describe the new kernel (defined in phase3_functions.cpp).
#pragma once

#include <cstdint>
#include <optional>

#include "binding/binding.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/patterns.hpp"

namespace tarquel_core {

// A kernel just added to the registry.
struct Registered {
    uint64_t id;
    uint64_t code_size;
    uint16_t slot_count;
};

// Adds a translated (not failed) record to the registry: sealing, lock,
// append. `pattern` marks a pattern kernel. Poisoned registry: RuntimeError.
Registered register_kernel(phase3_jit::TranslatedFn fn,
                           std::optional<phase3_jit::Pattern> pattern = std::nullopt);

// Sets "kernel_id", "code_size" and "slot_count", in that order.
void set_kernel_entries(binding::Dict &d, const Registered &k);

// The compile dictionary of a trace kernel: "kernel_id", "code_size",
// "slot_count", "param_count", "instr_count", "backend" (the road that
// compiled it) and "success" (True).
binding::Dict compile_dict(const Registered &k, uint16_t param_count, uint64_t instr_count, const char *backend);

}  // namespace tarquel_core
