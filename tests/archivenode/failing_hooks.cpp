// Hooks that fail on request: collect_start throws when the start record
// holds "fail_start", collect_stop when the stop record holds "fail_stop"; a
// std::runtime_error, or an int when the value is the text "other".
#include <stdexcept>

#include "kel/archive/hooks.hpp"
#include "kel/plugin.hpp"

namespace {

bool other(const kel::Value& v) { return v.is_text() && v.as_text() == "other"; }

kel::Value collect_start(const kel::Value& start_record) {
    if (start_record.contains("fail_start")) {
        if (other(start_record.at("fail_start"))) throw 42;
        throw std::runtime_error("the start hook refuses the scan");
    }
    return start_record;
}

void collect_stop(kel::archive::ComputerCenter&, const kel::Value& stop_record) {
    if (stop_record.contains("fail_stop")) {
        if (other(stop_record.at("fail_stop"))) throw 42;
        throw std::runtime_error("the stop hook refuses " + stop_record.at("filepath").as_text());
    }
}

}  // namespace

KEL_EXPORT(collect_start, &collect_start)
KEL_EXPORT(collect_stop, &collect_stop)
