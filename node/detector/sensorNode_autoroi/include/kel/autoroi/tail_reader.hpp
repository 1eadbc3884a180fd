#pragma once
// TailReader: the reader thread of one fly scan. It follows the detector's
// HDF5 files in SWMR mode and sends the scan to the node's outputs: the
// start, placeholder frames before and after the real ones, one collect
// message per frame, and at the end the stop, which every output
// acknowledges with one encoded reply.
//
// A reader runs once. Its stop flag is its own (the node holds it); every
// wait of the reader wakes when it is set. Whatever fails inside the thread
// is logged at ERROR and kept as the reader's failure; once the start
// message is out, the stop is always sent.
//
// Slow is not dead: each output is a PacedOutput (a queue of KEL_OUTPUT_QUEUE
// messages), so a slow consumer slows the reader, and gets every message and
// the stop however long that takes. While an output takes nothing the reader
// pauses its reading (a WARNING per wait names the output, the scan and what
// is held; an INFO line says when it takes again). An output is given up
// only when it has had no connection for the peer wait (KEL_PEER_WAIT_MS), or
// when the reader was stopped (gui_scan_stop, a restart) and the output then
// takes nothing for a second, or at the exit's one bound (the node's end):
// one ERROR line names it, the scan and exactly what it did not get, its
// socket is made anew (nothing more of the scan reaches its address), and
// the other outputs go on. The
// answer to the stop is awaited for the peer wait once the output took the
// whole scan (a WARNING when it does not come: nothing was lost), also by a
// stopped reader, so that a newer scan never interleaves with this one's
// rest. One abandoned (the node ends) waits on an output that takes nothing
// until the exit's deadline, never less, and gives every wait up there.
//
// Given the moment its sweep was received (`sweep_start`), the reader takes a
// file last changed before it for one an earlier scan left under the same
// name, and waits for it to be written anew (one WARNING), as for a file that
// does not exist yet.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/autoroi/reader_settings.hpp"
#include "kel/callback/start_collect_stop.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/swmr/file_clock.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/swmr/swmr_reader_multi.hpp"
#include "kel/value.hpp"

namespace kel::autoroi {

// One output address: host and port.
using OutputAddress = InputAddress;

// How long a stopped reader waits on an output that takes nothing before it
// abandons it: a newer scan waits for the reader. The node's end has its
// own bound, the exit's (see abandon).
inline constexpr std::chrono::milliseconds kStoppedGrace{1000};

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

    // Before start(): the reader whose end this one waits for (on its own
    // thread) before it sends anything, so that the earlier scan's stop goes
    // out first.
    void wait_for(std::shared_ptr<TailReader> previous);
    // Ends the scan (sets the stop flag) for a newer reader that waits for
    // this one: from now on an output that takes nothing for kStoppedGrace
    // is abandoned.
    void supersede();
    // Ends the scan for the end of the process: the reader stops reading and
    // sends the stop; every send and wait goes on while its output takes,
    // and gives up only at `deadline` (the exit's one bound).
    void abandon(std::chrono::steady_clock::time_point deadline);
    // Why the scan is not whole: the reader failed, or an output was given
    // up; nothing while all is well.
    std::optional<std::string> failure() const;

    // The thread's body: reads the frames, sends the scan, ends with finish().
    void run();
    // Sends the record to every output that was not given up, in list order
    // (encoded once), each send waiting while that output's queue is full.
    void output(const Value& record);
    // Reads one acknowledgement from every output, in list order, waiting for
    // each as long as it takes what it was sent, then for the peer wait.
    void output_ack();
    // Waits while what each output was handed leaves for its peer, then
    // closes it; an output given up is closed at once.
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
    std::vector<PacedOutput> paced;  // one per output
    std::unique_ptr<swmr::SWMRReaderMulti> c;
    ReaderSettings settings;
    // When the node received the sweep (set before start()); nothing: every
    // file is taken as it is.
    std::optional<swmr::FileTime> sweep_start;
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
    // Waits for the previous reader's end; false when abandoned first.
    bool previous_ended();
    // The stop predicate of output k's paced waits: the node's end once its
    // deadline has passed (never earlier), or a stopped reader whose output
    // took nothing for kStoppedGrace (not while its answer to the stop is
    // awaited: that wait is the peer wait).
    bool abandoning(std::size_t k);
    // Runs a paced call on output k; an output that did not take it is given up; true when done.
    bool pace_or_give_up(std::size_t k, const char* what, const std::function<Paced(PacedOutput&)>& call);
    // One ERROR line naming the output, the scan and what it did not get.
    void give_up(std::size_t k, Paced how, const char* what);
    bool abandoned() const;
    void fail(const std::string& why);

    std::vector<NdArray> zero_frames_;  // one per file, made from the first batch
    bool start_sent_ = false;
    bool finished_ = false;
    bool finishing_ = false;         // the stop is being sent
    std::uint64_t produced_ = 0;     // messages given to output()
    std::uint64_t planned_ = 0;      // messages of the whole scan, as far as known
    std::vector<char> given_up_;     // per output
    std::vector<char> acked_;        // per output: its finish ack came
    std::optional<std::chrono::steady_clock::time_point> stop_seen_;  // when a wait first saw the stop flag
    bool awaiting_answer_ = false;   // an output's answer to the stop is awaited
    std::vector<std::chrono::steady_clock::time_point> last_handed_;  // per output: its last message handed over
    std::shared_ptr<TailReader> previous_;
    std::atomic<bool> superseded_{false};
    std::atomic<std::int64_t> abandon_at_{0};  // steady-clock ticks; 0: not abandoned
    std::optional<std::string> failure_;       // under state_mutex_
    std::thread thread_;
    mutable std::mutex state_mutex_;
    mutable std::condition_variable ended_;
    bool started_ = false;
    bool ended_flag_ = false;
};

// True for the boolean true and a number equal to 1.
bool equals_true(const Value& v);

}  // namespace kel::autoroi
