#include "kel/fabric/merger_settings.hpp"

#include <string>

#include "kel/errors.hpp"
#include "kel/settings/conf_file.hpp"

namespace kel {

namespace {

int whole_number(const char* key, int fallback, int most) {
    const Value v = conf_get({Value("merger"), Value(key)});
    if (v.is_null()) return fallback;
    if (!v.is_int() || v.as_int() < 1 || v.as_int() > most) {
        throw TypeError(std::string("merger.") + key + " must be a whole number from 1 to " + std::to_string(most) +
                        ", not " + repr(v));
    }
    return static_cast<int>(v.as_int());
}

}  // namespace

MergerSettings MergerSettings::from_file() {
    MergerSettings s;
    s.queue = whole_number("queue", kDefaultMergerQueue, 1000000);
    s.io_threads = whole_number("ioThreads", kDefaultMergerIoThreads, 64);
    return s;
}

}  // namespace kel
