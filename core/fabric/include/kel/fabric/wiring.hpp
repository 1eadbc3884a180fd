#pragma once
// What a merger is built from: its input addresses, its output triples and
// its optional user function.
#include <cstdint>
#include <functional>
#include <string>

#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel {

// One input address: the merger binds a ROUTER endpoint here.
struct InputAddress {
    std::string ip;
    std::int64_t port = 0;
    friend bool operator==(const InputAddress&, const InputAddress&) = default;
};

// One output: the merger connects a DEALER endpoint here, passing on only the
// records whose `scan_type` is in `filter` (no filter: every record).
struct OutputTriple {
    std::string ip;
    std::int64_t port = 0;
    Worker::Filter filter;
    friend bool operator==(const OutputTriple&, const OutputTriple&) = default;
};

// A processing function: acts on the merged record in place. An empty
// function means none.
using UserFunction = std::function<void(Value&)>;

}  // namespace kel
