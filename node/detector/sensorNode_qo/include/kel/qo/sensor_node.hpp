#pragma once
// SensorNode: the JSON-array node. Every frame of its PULL input is one JSON
// object from a producer that binds; its `data1` and `data2` texts of
// comma-separated integers become n-dimensional arrays with the object's
// `dtype` and `shape` text, and the object goes on, encoded, to the first
// output. Nothing is kept from one frame to the next.
//
// A frame that cannot be converted (not a JSON object, no `dtype` or `shape`,
// a shape or integer text that does not read, a value outside the element
// type, values that do not fit the shape) is logged at ERROR and dropped; the
// loop goes on.
//
// The output is paced (PacedOutput) and the input holds at most
// kInputQueue frames: a slow consumer slows the node, and through its input
// the producer, so the node's memory stays bounded whatever the producer
// sends while the consumer takes nothing, and the consumer gets every frame; one with a live
// connection that takes nothing is held for, however long (a WARNING per
// wait, an INFO line when it takes again). A consumer without a connection
// for the peer wait is given up: one ERROR line names it and how many frames
// it did not get, its socket is made anew, and the frames read while it has
// no connection are dropped and counted (one ERROR line with the count once
// it connects again, or at the node's end); from its next connection on it
// gets every frame again. SIGTERM ends any wait; on the way out what was
// sent gets the exit flush (KEL_EXIT_FLUSH_MS), and what the consumer did
// not get is named in one ERROR line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::qo {

// Frames the input socket holds before the producer waits (its ZMQ_RCVHWM).
// The output holds KEL_OUTPUT_QUEUE messages (paced_output_options).
inline constexpr int kInputQueue = 8;

class SensorNode {
public:
    // Connects the PULL input to ip:port (also "0.0.0.0") and a DEALER to the
    // first output; `batch` is accepted and unused. Throws
    // std::invalid_argument without an output, zmq::error_t on a bad address.
    SensorNode(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
               std::vector<InputAddress> outputs);

    // The receive loop; returns only when `stop` (when given) is set, which
    // also ends a wait for the consumer. On the way out it waits, at most
    // the exit flush time, while what was sent leaves.
    void run(const std::atomic<bool>* stop = nullptr);

    std::string ip;
    std::int64_t port;
    std::string name;
    std::unique_ptr<Worker> worker_input;
    std::unique_ptr<Worker> worker_output;
    std::vector<InputAddress> outputs;

private:
    // Sends one record; false when the stop ended the wait.
    bool forward(const Value& record);
    // The ERROR line of the frames dropped while the consumer had no connection.
    void report_dropped();
    void finish();

    std::unique_ptr<PacedOutput> paced_;
    const std::atomic<bool>* stop_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> flush_deadline_;
    bool gone_ = false;          // given up, and not connected again since
    std::uint64_t dropped_ = 0;  // frames dropped meanwhile
    std::uint64_t stopped_ = 0;  // the frame the stop left unsent
};

// The record a frame becomes; throws with the reason when it cannot be made.
// Prints "Missing 'data1'key" / "Missing 'data2' key" for a data text without integers.
Value convert_frame(std::string_view frame);

// One integer of a data text, exactly: from -2**63 to 2**64-1, as a sign and
// a magnitude.
struct DataInteger {
    constexpr DataInteger(std::int64_t v)
        : negative(v < 0), magnitude(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v)) {}
    static constexpr DataInteger of_unsigned(std::uint64_t u) { return DataInteger(false, u); }
    bool negative;
    std::uint64_t magnitude;
    std::string text() const { return (negative ? "-" : "") + std::to_string(magnitude); }
    friend bool operator==(const DataInteger&, const DataInteger&) = default;

private:
    constexpr DataInteger(bool neg, std::uint64_t mag) : negative(neg), magnitude(mag) {}
};

// The integers of a comma-separated text, empty pieces skipped. Throws
// std::invalid_argument on a piece that is not a decimal integer from -2**63
// to 2**64-1.
std::vector<DataInteger> parse_integer_list(std::string_view text);

// An array of element type `dtype` holding `values` in the given shape (one
// length may be -1). Every dtype of the array notation that holds numbers:
// integers ("|u1" .. "<u8", "|i1" .. ">i8"), floats ("<f2" half, "<f4",
// ">f8") and booleans ("|b1": 0 and 1). Throws when a value lies outside the
// element type (it is never wrapped or rounded: a float type takes only the
// integers it holds exactly, booleans only 0 and 1), when the type holds no
// numbers the message encoding carries, or when the values do not fill the
// shape.
NdArray array_of(const std::vector<DataInteger>& values, const std::string& dtype,
                 const std::vector<std::int64_t>& shape);

int main(const std::vector<std::string>& argv);

}  // namespace kel::qo
