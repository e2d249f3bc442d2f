// The schedule's JSON text, from fixed templates: keys in a fixed order,
// texts written without escaping (the planner's own names), unsigned numbers
// in decimal, lists joined with ", ", the cost as the shortest decimal that
// reads back as the same double. Slots are keys of "slot_mapping" as
// decimal strings, in ascending order.
//
//   {"error": "invalid_schedule", "warnings": W}
//   {"steps": [STEP, ...], "fusion_applied": B, "fused_node_count": N,
//    "estimated_cost": C, "peak_memory_bytes": P, "warnings": W,
//    "buffer_plan": {"total_buffers": N, "total_bytes": N,
//                    "slot_mapping": {"SLOT": BUF, ...}, "lifetimes": [LIFE, ...]}}
//   STEP = {"node_id": N, "tier": T, "op_desc": "D", "kind": "K",
//           "input_slots": [..], "output_slots": [..], "instr_range": [S, E], "is_fused": B}
//   LIFE = {"buffer": K, "size_bytes": N, "first_use": F, "last_use": L}
// (one line each in the text; the line breaks here are for reading).
#include <charconv>

#include "phase3_jit/tier4/tier4_phases.hpp"
#include "types/json_number.hpp"

namespace phase3_jit {

namespace {

class Writer {
public:
    explicit Writer(size_t reserve = 0) { out_.reserve(reserve); }
    Writer &raw(std::string_view s) {
        out_ += s;
        return *this;
    }
    Writer &num(uint64_t v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;  // 20 digits at most
        out_.append(buf, end);
        return *this;
    }
    Writer &flag(bool b) { return raw(b ? "true" : "false"); }
    Writer &list(const std::vector<uint64_t> &v) {
        raw("[");
        for (size_t i = 0; i < v.size(); i++) {
            if (i) raw(", ");
            num(v[i]);
        }
        return raw("]");
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

void write_step(Writer &w, const Tier4Step &s) {
    w.raw("{\"node_id\": ").num(s.node_id);
    w.raw(", \"tier\": ").num(s.tier);
    w.raw(", \"op_desc\": \"").raw(s.op_desc);
    w.raw("\", \"kind\": \"").raw(tier4_kind_info(s.kind).json_name);
    w.raw("\", \"input_slots\": ").list(s.input_slots);
    w.raw(", \"output_slots\": ").list(s.output_slots);
    w.raw(", \"instr_range\": [").num(s.instr_start).raw(", ").num(s.instr_end);
    w.raw("], \"is_fused\": ").flag(s.is_fused).raw("}");
}

// An upper estimate of the text's length (a number takes at most 20 digits),
// so that the text is written into one allocation.
size_t text_estimate(const Tier4Schedule &s) {
    constexpr size_t kNumber = 20 + 2;  // digits and the ", " before the next
    size_t n = 400;
    for (const Tier4Step &st : s.steps)
        n += 200 + st.op_desc.size() + kNumber * (st.input_slots.size() + st.output_slots.size() + 4);
    n += s.slot_mapping.size() * (2 * kNumber + 4);
    n += s.lifetimes.size() * (60 + 4 * kNumber);
    return n;
}

}  // namespace

std::string tier4_schedule_json(const Tier4Schedule &s, const Tier4Validation &v) {
    Writer w(v.valid ? text_estimate(s) : 64);
    if (!v.valid) {
        w.raw("{\"error\": \"invalid_schedule\", \"warnings\": ").num(v.warnings).raw("}");
        return w.take();
    }
    w.raw("{\"steps\": [");
    for (size_t i = 0; i < s.steps.size(); i++) {
        if (i) w.raw(", ");
        write_step(w, s.steps[i]);
    }
    w.raw("], \"fusion_applied\": ").flag(s.fusion_applied);
    w.raw(", \"fused_node_count\": ").num(s.fused_node_count);
    w.raw(", \"estimated_cost\": ").raw(types::json_shortest(s.estimated_cost));
    w.raw(", \"peak_memory_bytes\": ").num(s.peak_memory_bytes);
    w.raw(", \"warnings\": ").num(v.warnings);
    w.raw(", \"buffer_plan\": {\"total_buffers\": ").num(s.total_buffers);
    w.raw(", \"total_bytes\": ").num(s.total_bytes);
    w.raw(", \"slot_mapping\": {");
    for (size_t i = 0; i < s.slot_mapping.size(); i++) {
        if (i) w.raw(", ");
        w.raw("\"").num(s.slot_mapping[i].first).raw("\": ").num(s.slot_mapping[i].second);
    }
    w.raw("}, \"lifetimes\": [");
    for (size_t i = 0; i < s.lifetimes.size(); i++) {
        const Tier4BufferLifetime &l = s.lifetimes[i];
        if (i) w.raw(", ");
        w.raw("{\"buffer\": ").num(l.buffer).raw(", \"size_bytes\": ").num(l.size_bytes);
        w.raw(", \"first_use\": ").num(l.first_use).raw(", \"last_use\": ").num(l.last_use).raw("}");
    }
    w.raw("]}}");
    return w.take();
}

std::string tier4_plan_json(std::span<const Tier4Op> ops) {
    const Tier4Schedule schedule = tier4_compile(ops);
    return tier4_schedule_json(schedule, tier4_validate_schedule(schedule.steps));
}

}  // namespace phase3_jit
