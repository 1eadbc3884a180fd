#pragma once
// What the two Eiger node programs share: the three endpoints (the detector
// stream on a context of the node's own, the output, the mirror socket), the
// receive loop that survives any one message, the mirror send, the series end
// (download, mirror, scan metadata record) and the printed progress.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "kel/buffer.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::eiger {

// One [ip, port] pair of the command line.
using Address = InputAddress;

// How long a mirror send may wait for a consumer: KEL_EIGER_MIRROR_TIMEOUT_MS
// (environment), default 1000.
int mirror_timeout_ms();

// How many messages the mirror socket holds for its consumer before a send
// waits: KEL_EIGER_MIRROR_QUEUE (environment), default 1000 (ZeroMQ's own bound).
int mirror_queue();

// How many frames the stream input holds before the detector's sends wait:
// KEL_EIGER_QUEUE (environment), default 1000 (ZeroMQ's own bound).
int frame_queue();

// Where the series download reaches the detector: the node's ip, with
// ":<port>" when KEL_EIGER_HTTP_PORT (environment) names one (default: the
// plain HTTP port).
std::string detector_http_address(const std::string& ip);

// The series folder "<filepath_store_dir>/<filepath_store_filename>/<filepath_store_filename>_<name>/"
// of a stop scan message; throws KeyError or TypeError when either key is
// missing or not a text.
std::string series_folder(const Value& scan, const std::string& name);

// The scan message with the user header merged in: the header's entries
// replace equal keys in place, new ones are appended. A null header changes nothing.
void merge_header(Value& scan, const Value& user_header);

// An indented, several-line form of a value; arrays as dtype and shape only.
std::string pretty(const Value& v);

// One progress line (or block of lines) on standard output, written whole.
void say(const std::string& text);

// What the series download needs, formed at a series end.
struct SeriesPlan {
    std::string folder;
    std::int64_t series_id = 0;
    std::int64_t number_of_images = 0;
};

class SeriesNode {
public:
    // Connects the stream input to tcp://ip:port on a context of its own
    // (its queue bounded by frame_queue), sets the process title to `name`,
    // connects a DEALER to the first output (a paced output: its queue
    // bounded by KEL_OUTPUT_QUEUE) and binds a PUSH (the mirror socket, its
    // queue bounded by mirror_queue, its sends by mirror_timeout_ms) at the
    // first mirror address. Throws
    // on an empty list or an endpoint that cannot be opened.
    SeriesNode(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
               const std::vector<Address>& outputs, const std::vector<Address>& outputs_ioc);
    virtual ~SeriesNode();
    SeriesNode(const SeriesNode&) = delete;
    SeriesNode& operator=(const SeriesNode&) = delete;

    // The receive loop: one stream frame after the other, each handled by
    // handle_frame, until `stop` is set (looked at between frames and in
    // every wait: the scan messages in hand go out as far as the output takes
    // them at once). A frame whose handling fails is logged at ERROR with the
    // node's name and the message kind, and the loop goes on. The scan
    // messages are forwarded in order by a second thread (ScanForwarder):
    // a slow consumer slows the loop and gets every message, one that takes
    // nothing for the peer wait loses the rest of its series (one ERROR line).
    void run(const std::atomic<bool>& stop);
    // Without a stop flag: runs until the process ends.
    void run();

    // The user header of the current series (null before the first start and
    // for a series without one).
    const Value& user_header() const { return user_header_; }

    // The scan message of one detector message: the series' state updated,
    // the mirror and the series end done. `kind` is set as soon as the
    // message's kind is known, for the error line of a failure. Throws for a
    // message the node cannot handle.
    virtual Value handle_message(Value message, std::string& kind) = 0;

    std::string ip;
    std::int64_t port;
    std::string name;
    std::int64_t batch;  // accepted, not used
    zmq::context_t context;
    zmq::socket_t worker;  // PULL
    std::vector<std::unique_ptr<Worker>> outputs;
    std::unique_ptr<Worker> worker_ioc;

protected:
    // One received frame as a detector message; throws when it cannot be read.
    virtual Value read_frame(const Buffer& frame) const = 0;

    // Encodes the IOC copy of a "start" or "end" message (`label`) and sends
    // it on the mirror socket; any failure (an array the encoding cannot
    // carry, no room for it) prints "<label> ioc send exception <reason>". On
    // success prints "after send ioc" when `report_success`. True when sent.
    //
    // A send waits at most mirror_timeout_ms for room (a stop flag ends the
    // wait). A consumer that took nothing within it is given up until it takes
    // again: later sends wait for nothing, and the stream keeps its pace; the
    // first that finds room again takes it back (one INFO line). What the
    // mirror did not get of a series is named in one ERROR line with its
    // count, at the series end (or at the next start, or the run's end, for a
    // series without end).
    bool mirror(const char* label, const Value& ioc_copy, bool report_success);

    // The image or end scan message: `kind` as its type, the user header
    // merged in, the kind kept (a header's own `type` never replaces it).
    Value merged(Value scan, const Value& kind) const;
    // The series' image count: into the user header, and into the start
    // message's own `source` map that the scan message forwards (the header is
    // that map), unless the header replaced the message under the node's name.
    void add_count(Value& scan, const std::string& source, const Value& count);
    // The start scan message's type, and its progress lines.
    Value started(Value scan) const;

    // The end of a series, for the end message `message`: the stop scan
    // message; on the way the plan is formed from it (when `plan` fails,
    // nothing is downloaded and no record sent: logged at ERROR), the series
    // downloaded (the run's stop flag ends the download at once), the IOC copy
    // of the end mirrored in every case, and the scan metadata record sent
    // when the download succeeded. The caller forwards the stop in every case.
    Value end_series(Value scan, const Value& message, const std::function<SeriesPlan(const Value& stop)>& plan);

    Value user_header_;

    // A logged failure of the message at hand that the node goes on after.
    void log_error(const std::string& kind, const std::string& what) const;
    // A logged oddity of the message at hand that changes nothing else.
    void log_warning(const std::string& kind, const std::string& what) const;

private:
    bool receive(Buffer& frame, const std::atomic<bool>& stop);
    // Hands the encoded copy to the mirror socket: empty when it took it, else why not.
    std::string send_to_mirror(const std::string_view bytes);
    // The ERROR line of what the mirror did not get of the series at hand, if anything.
    void report_mirror_losses();

    const std::atomic<bool>* stop_ = nullptr;  // the running loop's flag

    // The mirror's consumer: given up while it takes nothing (see mirror).
    bool mirror_given_up_ = false;
    std::uint64_t mirror_missed_since_ = 0;   // messages it missed since it was given up
    std::string mirror_series_;               // the series at hand, as the ERROR line names it
    std::vector<std::string> mirror_missed_;  // what it missed of that series ("start", "end")
};

}  // namespace kel::eiger
