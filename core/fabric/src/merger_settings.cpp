#include "kel/fabric/merger_settings.hpp"

#include <string>

#include "kel/env_setting.hpp"
#include "kel/errors.hpp"

namespace kel {

namespace {

int bounded(const char* name, int fallback, int most) {
    const std::size_t n = positive_env_setting(name, static_cast<std::size_t>(fallback));
    if (n > static_cast<std::size_t>(most)) {
        throw TypeError(std::string("setting ") + name + "=" + std::to_string(n) + " is out of range: 1 to " +
                        std::to_string(most));
    }
    return static_cast<int>(n);
}

}  // namespace

MergerSettings MergerSettings::from_environment() {
    MergerSettings s;
    s.queue_bytes = positive_env_setting("KEL_MERGER_QUEUE_BYTES", kDefaultMergerQueueBytes);
    s.queue = bounded("KEL_MERGER_QUEUE", kDefaultMergerQueue, 1000000);
    s.io_threads = bounded("KEL_MERGER_IO_THREADS", kDefaultMergerIoThreads, 64);
    s.peer_wait = kel::peer_wait();
    return s;
}

}  // namespace kel
