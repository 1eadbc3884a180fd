#pragma once
// TailReader: the reader thread of one fly scan. It follows the detector's
// HDF5 files in SWMR mode and sends the scan to the node's outputs: the
// start, placeholder frames before and after the real ones, one collect
// message per frame, and at the end the stop, which every output
// acknowledges with one encoded reply.
//
// A reader runs once. Its stop flag is its own (the node holds it); every
// wait of the reader wakes when it is set. Whatever fails inside the thread
// is logged at ERROR; once the start message is out, the stop is always sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/autoroi/reader_settings.hpp"
#include "kel/callback/start_collect_stop.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/swmr/swmr_reader_multi.hpp"
#include "kel/value.hpp"

namespace kel::autoroi {

// One output address: host and port.
using OutputAddress = InputAddress;

class TailReader {
public:
    // Reads the settings (ReaderSettings::read) and prepares the SWMR file
    // entries and message keys; opens nothing. Throws std::invalid_argument
    // for a batch below 1, a frame count that is no integer, placeholder
    // counts that are neither integers nor null, a path list that is not a
    // list of texts, and whatever ReaderSettings::read refuses.
    TailReader(std::string name, const Value& file_path_list, const Value& frame_count,
               const Value& frame_count_start, const Value& frame_count_end, std::int64_t batch,
               std::shared_ptr<swmr::StopFlag> stop_event, Value scan_id, Value cmd,
               std::vector<OutputAddress> outputs_info);
    // An ended thread is joined; a running one is left to end on its own.
    ~TailReader();
    TailReader(const TailReader&) = delete;
    TailReader& operator=(const TailReader&) = delete;

    // Starts the thread (once); it runs run(). The thread does not take
    // SIGTERM or SIGINT: they reach the node's thread.
    void start();
    // True from start() until run() has returned.
    bool is_alive() const;
    // Waits up to `timeout` for the thread's end; true when it has ended (or never started).
    bool wait_end(std::chrono::milliseconds timeout) const;

    // The thread's body: reads the frames, sends the scan, ends with finish().
    void run();
    // Sends the record to every output, in list order (encoded once).
    void output(const Value& record);
    // Reads one acknowledgement from every output, in list order, waiting at
    // most settings.ack_timeout for each; a silent output is logged with its
    // address and the next one is read.
    void output_ack();
    // Closes every output with the finite linger of the settings.
    void closeWorker();
    // Closes the SWMR reader, calls collect_stop, sends the stop, reads the
    // acknowledgements and closes the outputs.
    void finish();

    std::string name;
    std::int64_t frame_count;
    std::optional<std::int64_t> frame_count_start;
    std::optional<std::int64_t> frame_count_end;
    std::int64_t batch;
    std::shared_ptr<swmr::StopFlag> stop_event;
    Value scan_id;
    Value cmd;
    std::vector<std::string> docname;
    Value filelist;  // SWMR file entries [path, dataset, 0, frame_count, batch]
    Value junk_frame_check;
    std::vector<OutputAddress> outputs_info;
    std::vector<std::unique_ptr<Worker>> outputs;
    std::unique_ptr<swmr::SWMRReaderMulti> c;
    ReaderSettings settings;
    // The process's user callbacks, taken at construction.
    callback::StartCollectStop callbacks;

private:
    // Steps up to the trailing placeholders; sets start_sent_ once the start goes out.
    void read_and_send();
    // A copy of cmd (an empty record unless cmd is a map) with `type` and `scan_id` set.
    Value message(const char* type) const;
    Value frame_message(std::int64_t batch_id, const Value& batch, std::size_t i) const;
    Value placeholder(std::int64_t batch_id) const;
    void send_logged(const Value& record);
    void call_back(const callback::Callback& fn, const char* which, Value& record);
    void close_reader();

    std::vector<NdArray> zero_frames_;  // one per file, made from the first batch
    bool start_sent_ = false;
    bool finished_ = false;
    std::thread thread_;
    mutable std::mutex state_mutex_;
    mutable std::condition_variable ended_;
    bool started_ = false;
    bool ended_flag_ = false;
};

// True for the boolean true and a number equal to 1.
bool equals_true(const Value& v);

}  // namespace kel::autoroi
