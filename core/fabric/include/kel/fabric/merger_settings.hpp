#pragma once
// How much a merger process may hold, how long it waits for an output that
// takes nothing, and how it moves frames: settings read from the environment
// by the merger entries.
//
//   KEL_MERGER_QUEUE_BYTES  bytes a merger may hold for its open scans and its
//                           slow outputs before it stops reading the inputs
//                           that cannot make that drain (default 1 GiB)
//   KEL_MERGER_QUEUE        messages each input holds per sender and each
//                           output hands to ZeroMQ (its high-water marks)
//   KEL_MERGER_IO_THREADS   ZeroMQ I/O threads of the merger process; with two
//                           or more, inputs and outputs run on different threads
//   KEL_PEER_WAIT_MS        how long an output may take nothing before it is
//                           declared gone (peer_wait.hpp)
#include <chrono>
#include <cstddef>

#include "kel/fabric/peer_wait.hpp"

namespace kel {

inline constexpr std::size_t kDefaultMergerQueueBytes = std::size_t{1} << 30;
inline constexpr int kDefaultMergerQueue = 8;
inline constexpr int kDefaultMergerIoThreads = 2;

struct MergerSettings {
    std::size_t queue_bytes = kDefaultMergerQueueBytes;
    int queue = kDefaultMergerQueue;
    int io_threads = kDefaultMergerIoThreads;
    std::chrono::milliseconds peer_wait = kDefaultPeerWait;

    // The settings above from the environment; defaults for what is not set.
    // Throws TypeError naming the variable for a value that is no positive
    // whole number or out of range (KEL_MERGER_QUEUE 1 to 1000000,
    // KEL_MERGER_IO_THREADS 1 to 64).
    static MergerSettings from_environment();
};

}  // namespace kel
