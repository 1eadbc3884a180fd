#pragma once
// How much a merger process may hold, and how it moves frames: the section
// `merger` of the configuration file, read by the merger entries.
//
//   merger.queue      messages each input and each output holds (ZeroMQ's
//                     high-water marks), and how far one input may run ahead
//                     of a slower one in a scan before it is no longer read
//   merger.ioThreads  ZeroMQ I/O threads of the merger process; with two or
//                     more, inputs and outputs run on different threads
#include <chrono>

namespace kel {

inline constexpr int kDefaultMergerQueue = 8;
inline constexpr int kDefaultMergerIoThreads = 2;
// How long the inputs that can catch up may stay silent before an input that
// is held back for running ahead is read again, one message per wait (so a
// command it carries, a stop_force, still gets through).
inline constexpr std::chrono::milliseconds kAheadWait{1000};

struct MergerSettings {
    int queue = kDefaultMergerQueue;
    int io_threads = kDefaultMergerIoThreads;

    // The section `merger` of ~/.kel/kel_settings.yaml; defaults for what
    // is missing or null. Throws TypeError for a value out of range
    // (queue 1 to 1000000, ioThreads 1 to 64), SettingsError for a file that
    // cannot be read.
    static MergerSettings from_file();
};

}  // namespace kel
