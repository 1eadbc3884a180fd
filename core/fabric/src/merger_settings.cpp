/*
 * Builds MergerSettings from the environment: the queue byte bound, the message queue bound and
 * the I/O thread count are each read through an EnvSetting declared with its default, and the peer
 * wait comes from kel::peer_wait().
 */
#include "kel/fabric/merger_settings.hpp"

#include <string>

#include "kel/env_setting.hpp"
#include "kel/errors.hpp"

namespace kel {

namespace {

const EnvSetting kQueueBytes{"KEL_MERGER_QUEUE_BYTES", kDefaultMergerQueueBytes};
const EnvSetting kQueue{"KEL_MERGER_QUEUE", static_cast<std::size_t>(kDefaultMergerQueue), 1, 1000000};
const EnvSetting kIoThreads{"KEL_MERGER_IO_THREADS", static_cast<std::size_t>(kDefaultMergerIoThreads), 1, 64};

}  // namespace

MergerSettings MergerSettings::from_environment() {
    MergerSettings s;
    s.queue_bytes = kQueueBytes.read();
    s.queue = static_cast<int>(kQueue.read());
    s.io_threads = static_cast<int>(kIoThreads.read());
    s.peer_wait = kel::peer_wait();
    return s;
}

}  // namespace kel
