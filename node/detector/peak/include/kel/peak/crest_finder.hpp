#pragma once
// CrestFinder: the raw-frame node. A producer pushes, per scan, one JSON start
// frame, then per image a JSON meta frame, the image's raw bytes and an empty
// frame, to the node's bound PULL socket. The node forwards the start, sends
// one detector_scan_collect per image (the image under `peak`, its buffer the
// received frame itself) and ends the scan with a detector_scan_stop.
//
// Framing goes by count (1 + 3n frames per scan, never by message boundary),
// and by what a frame is where the sequence cannot hold it. A start frame that
// is not a JSON object with an integer (or no) `frame_count` is logged and
// dropped, and the next frame is again taken for a start. A meta or image
// frame that cannot be used drops that image (logged); its three frames are
// still consumed, so the framing holds. A JSON record where an image's raw
// data (of another length than its meta frame says) or its empty frame
// belong, or a start record where its meta frame belongs, is out of place (a
// producer that ended mid-image, another that began): one ERROR names the
// scan and what was dropped, and the frame is read afresh. A start ends the
// scan at hand (its stop is sent) and opens the next one, so a scan is never
// completed with another scan's frames; a meta frame drops the image at hand
// and opens the next image. Every forwarded start gets its stop.
//
// The output is paced (PacedOutput): a slow receiver slows the node, and
// through its bounded input the producer, and gets every message; one that
// takes nothing is held for (a WARNING per wait, an INFO line when it takes
// again), however long. A receiver without a connection for the peer wait
// is given up for the rest of the scan: one ERROR line names it, the scan
// and how many messages it did not get, nothing more of the scan reaches
// its address (the output is made anew), the scan's frames are still read
// (not sent), and the next scan is sent afresh. The node's end (SIGTERM)
// abandons a receiver that has not got the scan at hand, with the same line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::peak {

// Frames the input socket holds before the producer waits (three per image).
// The output holds KEL_OUTPUT_QUEUE messages (paced_output_options).
inline constexpr int kInputQueueFrames = 24;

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

    // The receive loop; returns only when `stop` (when given) is set, which
    // also ends any wait for the receiver within a slice. On the way out it
    // waits, at most the exit flush time (KEL_EXIT_FLUSH_MS), while what was
    // sent leaves for the receiver.
    void run(const std::atomic<bool>* stop = nullptr);

    std::string ip;
    std::int64_t port;
    std::string name;
    zmq::context_t context;
    zmq::socket_t worker_input;
    std::unique_ptr<Worker> worker_output;
    std::vector<InputAddress> outputs;

private:
    // The scan at hand: its name for the log lines, and whether its receiver
    // was given up on.
    struct Scan {
        std::string label;
        bool gone = false;
        std::uint64_t left = 0;  // its messages not handed over yet
    };
    // The next frame; false when `stop` was set while waiting.
    bool receive(zmq::message_t& frame, const std::atomic<bool>* stop);
    // What an image's meta frame says of its raw data.
    struct ImageMeta {
        Value shape, dtype;            // as received
        std::vector<std::size_t> dims;
        std::size_t bytes = 0;         // the raw data's length
    };
    // The meta frame read, or throws with the reason it is unusable.
    static ImageMeta meta_of(const zmq::message_t& meta);
    // The collect record of one image, or throws with the reason it is unusable.
    Value collect(const Value& start, std::int64_t index, const ImageMeta& meta, zmq::message_t&& image) const;
    // Prints and sends one message of `scan`, of which `left` (this one
    // included) remain; after the receiver was given up on, sends nothing.
    // False when the stop flag ended the wait.
    bool send(Scan& scan, const Value& record, const char* what, std::int64_t left);
    // Gives the receiver up for the scan: the output is made anew, and one
    // ERROR line names it, the scan and the messages it did not get.
    void give_up(Scan& scan, const std::string& cause);
    // Waits while what was sent leaves, at most the exit flush time; what
    // the receiver did not get by then is named (give_up).
    void finish();

    std::unique_ptr<PacedOutput> paced_;
    Scan* current_ = nullptr;  // the scan being sent
    const std::atomic<bool>* stop_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> flush_deadline_;
};

// The frame count of a start record: its integer `frame_count`, 0 when missing.
// Throws std::invalid_argument when the record is no map or the count no integer.
std::int64_t frame_count_of(const Value& start);

// The command-line entry (options, output list, start line, logging, node).
int main(const std::vector<std::string>& argv);

}  // namespace kel::peak
