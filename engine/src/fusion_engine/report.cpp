// The fusion report: one line per item, each ended by "\n".
//
//   {
//     "total_estimated_speedup": 1.000,
//     "total_hbm_traffic_reduction": 0,
//     "requires_polyhedral_validation": false,
//     "boundaries": [
//       {"op_indices": [0, 1], "pattern": "MatMulBiasReLU", "memory_traffic_savings_bytes": 256,
//        "compute_savings_factor": 1.10, "confidence": 1.00},     (one line; "," on all but the last)
//     ]
//   }
//
// Fixed-point figures are the exact binary value correctly rounded. The
// speedup overflows to infinity beyond roughly 740 top-scoring boundaries;
// it is then written Infinity, which Python's json reads.
#include "fusion_engine/fusion.hpp"
#include "types/json_number.hpp"

namespace fusion_engine {

std::string fusion_report_json(const FusionDecision &d) {
    std::string out = "{\n";
    out += "  \"total_estimated_speedup\": " + types::json_fixed(d.total_estimated_speedup, 3) + ",\n";
    out += "  \"total_hbm_traffic_reduction\": " + std::to_string(d.total_hbm_traffic_reduction) + ",\n";
    out += "  \"requires_polyhedral_validation\": ";
    out += d.requires_polyhedral_validation ? "true,\n" : "false,\n";
    out += "  \"boundaries\": [\n";
    for (size_t i = 0; i < d.boundaries.size(); i++) {
        const FusionBoundary &b = d.boundaries[i];
        out += "    {\"op_indices\": [";
        for (size_t j = 0; j < b.op_indices.size(); j++) {
            if (j) out += ", ";
            out += std::to_string(b.op_indices[j]);
        }
        out += "], \"pattern\": \"";
        out += pattern_name(b.pattern);
        out += "\", \"memory_traffic_savings_bytes\": " + std::to_string(b.memory_traffic_savings_bytes);
        out += ", \"compute_savings_factor\": " + types::json_fixed(b.compute_savings_factor, 2);
        out += ", \"confidence\": " + types::json_fixed(b.confidence, 2);
        out += i + 1 < d.boundaries.size() ? "},\n" : "}\n";
    }
    out += "  ]\n}\n";
    return out;
}

std::string discover_fusions_json(std::span<const FusionOp> ops) { return fusion_report_json(find_boundaries(ops)); }

}  // namespace fusion_engine
