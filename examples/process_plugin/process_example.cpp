// Example processing function: adds, for every n-dimensional array of a
// merged record, the sum of its elements under "<key>_sum", and notes itself
// under "processed_by". Acts on the record in place.
#include <string>
#include <vector>

#include "kel/plugin.hpp"
#include "kel/value.hpp"

namespace {

double sum_of(const kel::NdArray& a) {
    double sum = 0;
    for (std::size_t i = 0; i < a.count(); ++i) sum += a.real_at(i);
    return sum;
}

void frame_sum(kel::Value& record) {
    if (!record.is_map()) return;
    std::vector<std::pair<std::string, double>> sums;
    for (const auto& [key, value] : record.as_map())
        if (value.is_array()) sums.emplace_back(key + "_sum", sum_of(value.as_array()));
    for (auto& [key, sum] : sums) record[key] = sum;
    record["processed_by"] = "frame_sum";
}

}  // namespace

KEL_EXPORT(frame_sum, frame_sum)
