#include "kel/fabric/command_sender.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "exit_drain.hpp"
#include "kel/errors.hpp"
#include "kel/logging.hpp"
#include "kel/runcounter.hpp"
#include "one_shots.hpp"

namespace kel {

void kel_send_cmd(Value& cmds, const std::string& ip, const Value& port) {
    std::string run_id = read_run_id();
    if (!cmds.is_map()) throw TypeError(std::string("a command must be a record, got ") + cmds.kind_name());
    cmds["scan_id"] = run_id;
    send_record_once(ip, port, cmds);
}

void send_record_once(const std::string& ip, const Value& port, const Value& record) {
    // No linger is set and the endpoint is not closed here: it goes to the
    // process's one-shot senders, which deliver the record once the node
    // binds (also a few seconds later, for a long-lived caller) and close the
    // endpoint once it has left; the bounded flush at process exit keeps a
    // short-lived caller's exit finite and counts what it gives up. A send
    // queue of one message tells when the record has left: the queue has
    // room again.
    auto sender = std::make_unique<Worker>(DEALER, ip, port, true, nullptr, std::nullopt,
                                           Worker::Options{{ZMQ_SNDHWM, 1}});
    sender->send_dumps(record);
    detail::keep_one_shot(std::move(sender));
}

namespace detail {

namespace {

struct OneShots {
    std::mutex mutex;
    pid_t pid = 0;  // the process the senders are of
    std::vector<std::unique_ptr<Worker>> senders;
};

// Never destroyed: the exit flush runs after static destructors may have.
OneShots& one_shots() {
    static OneShots* o = new OneShots();
    return *o;
}

// The senders of this process (under the mutex). A forked child finds its
// parent's: they are not its own to use or close, and are let go.
std::vector<std::unique_ptr<Worker>>& own_senders(OneShots& o) {
    if (o.pid != ::getpid()) {
        for (auto& s : o.senders) (void)s.release();
        o.senders.clear();
        o.pid = ::getpid();
    }
    return o.senders;
}

bool record_left(Worker& sender) { return (socket_events(sender.sock) & ZMQ_POLLOUT) != 0; }

void close_those_left(std::vector<std::unique_ptr<Worker>>& senders) {
    std::erase_if(senders, [](const std::unique_ptr<Worker>& s) {
        if (!record_left(*s)) return false;
        s->close();
        return true;
    });
}

}  // namespace

void keep_one_shot(std::unique_ptr<Worker> sender) {
    OneShots& o = one_shots();
    std::lock_guard lock(o.mutex);
    auto& senders = own_senders(o);
    close_those_left(senders);
    senders.push_back(std::move(sender));
}

void flush_one_shots(std::chrono::steady_clock::time_point deadline) {
    OneShots& o = one_shots();
    std::lock_guard lock(o.mutex);
    auto& senders = own_senders(o);
    const bool all_left = drain_by(
        deadline,
        [&] {
            close_those_left(senders);
            return senders.empty();
        },
        [&](std::vector<zmq::pollitem_t>& items) {
            for (const auto& s : senders) items.push_back({s->sock.handle(), 0, ZMQ_POLLOUT, 0});
        });
    if (all_left) return;
    std::map<std::string, std::uint64_t> per_address;
    for (const auto& s : senders) ++per_address[Worker::address(s->ip, s->port)];
    std::vector<LeftAtExit> left;
    for (const auto& [address, count] : per_address) left.push_back({address, count});
    logging::getLogger().error(left_at_exit_text("one-shot commands", left));
    for (auto& s : senders) {
        s->setsockopt(ZMQ_LINGER, 0);
        s->close();
    }
    senders.clear();
}

}  // namespace detail

}  // namespace kel
