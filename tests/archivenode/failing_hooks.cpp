// Hooks that fail on request: collect_start throws when the start record
// holds "fail_start", collect_stop when the stop record holds "fail_stop".
#include <stdexcept>

#include "kel/archive/hooks.hpp"
#include "kel/plugin.hpp"

namespace {

kel::Value collect_start(const kel::Value& start_record) {
    if (start_record.contains("fail_start")) throw std::runtime_error("the start hook refuses the scan");
    return start_record;
}

void collect_stop(kel::archive::ComputerCenter&, const kel::Value& stop_record) {
    if (stop_record.contains("fail_stop")) throw std::runtime_error("the stop hook refuses " + stop_record.at("filepath").as_text());
}

}  // namespace

KEL_EXPORT(collect_start, &collect_start)
KEL_EXPORT(collect_stop, &collect_stop)
