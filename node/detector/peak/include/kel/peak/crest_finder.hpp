#pragma once
// CrestFinder: the raw-frame node. A producer pushes, per scan, one JSON start
// frame, then per image a JSON meta frame, the image's raw bytes and an empty
// frame, to the node's bound PULL socket. The node forwards the start, sends
// one detector_scan_collect per image (the image under `peak`, its buffer the
// received frame itself) and ends the scan with a detector_scan_stop.
//
// Framing goes by count alone (1 + 3n frames per scan, never by message
// boundary). A start frame that is not a JSON object with an integer (or no)
// `frame_count` is logged and dropped, and the next frame is again taken for a
// start. A meta or image frame that cannot be used drops that image (logged);
// its three frames are still consumed, so the framing holds. Every forwarded
// start gets its stop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::peak {

// Frames the input socket holds before the producer waits (three per image).
inline constexpr int kInputQueueFrames = 24;
// Messages the output endpoint holds before the node waits for its receiver.
inline constexpr int kOutputQueueMessages = 8;

class CrestFinder {
public:
    // Binds the input PULL socket (on a context of its own) at tcp://ip:port and
    // connects a DEALER to the first output; `batch` is accepted and unused.
    // Throws std::invalid_argument without an output, zmq::error_t when the
    // address cannot be bound or connected.
    CrestFinder(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
                std::vector<InputAddress> outputs);
    CrestFinder(const CrestFinder&) = delete;
    CrestFinder& operator=(const CrestFinder&) = delete;

    // The receive loop; returns only when `stop` (when given) is set.
    void run(const std::atomic<bool>* stop = nullptr);

    std::string ip;
    std::int64_t port;
    std::string name;
    zmq::context_t context;
    zmq::socket_t worker_input;
    std::unique_ptr<Worker> worker_output;
    std::vector<InputAddress> outputs;

private:
    // The next frame; false when `stop` was set while waiting.
    bool receive(zmq::message_t& frame, const std::atomic<bool>* stop);
    // The collect record of one image, or throws with the reason it is unusable.
    Value collect(const Value& start, std::int64_t index, const zmq::message_t& meta, zmq::message_t&& image) const;
    void send(const Value& record, const char* what);
};

// The frame count of a start record: its integer `frame_count`, 0 when missing.
// Throws std::invalid_argument when the record is no map or the count no integer.
std::int64_t frame_count_of(const Value& start);

// The command-line entry (options, output list, start line, logging, node).
int main(const std::vector<std::string>& argv);

}  // namespace kel::peak
