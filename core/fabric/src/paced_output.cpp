#include "kel/fabric/paced_output.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "kel/env_setting.hpp"
#include "kel/fabric/port.hpp"
#include "tcp_table.hpp"

namespace kel {

namespace {

using Clock = std::chrono::steady_clock;


}  // namespace

const EnvSetting kOutputQueue{"KEL_OUTPUT_QUEUE", kDefaultOutputQueue, 1, kMostIntSetting};

std::size_t output_queue() { return kOutputQueue.read(); }

Worker::Options paced_output_options() {
    return {{ZMQ_SNDHWM, static_cast<std::int64_t>(output_queue())}, {ZMQ_LINGER, 0}};
}

std::string address_of(const Worker& worker) { return Worker::address(worker.ip, worker.port); }

PacedOutput::PacedOutput(Worker& worker, Stopped stopped, std::chrono::milliseconds wait)
    : worker_(worker),
      stopped_(std::move(stopped)),
      wait_(wait),
      address_(address_of(worker)),
      remote_port_(static_cast<int>(port_value(worker.port, address_))) {}

PacedOutput::Wire PacedOutput::wire() {
    Wire w;
    std::set<std::uint64_t> inodes;
    for (const detail::TcpSocket& s : detail::tcp_sockets())
        if (s.inode != 0 && (s.local_port == remote_port_ || s.remote_port == remote_port_)) inodes.insert(s.inode);
    for (int fd : detail::own_fds_of(inodes)) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) continue;
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
        w.acked += info.tcpi_bytes_acked;
        w.queued += static_cast<std::uint64_t>(queued > 0 ? queued : 0);
        w.seen = true;
    }
    return w;
}

bool PacedOutput::wire_moved(Wire& last) {
    const Wire now = wire();
    const bool moved = now.acked > last.acked || (now.seen && now.queued < last.queued);
    last = now;
    return moved;
}

Paced PacedOutput::send(const Buffer& frame, int flags) {
    zmq::message_t msg = message_of(frame);
    const zmq::send_flags how =
        (flags & ZMQ_SNDMORE) ? zmq::send_flags::dontwait | zmq::send_flags::sndmore : zmq::send_flags::dontwait;
    auto last_progress = Clock::now();
    Wire last;
    bool looked = false;
    while (true) {
        if (worker_.sock.send(msg, how)) {
            ++sent_;
            return Paced::done;
        }
        if (stop_requested()) return Paced::stopped;
        zmq::pollitem_t item{worker_.sock.handle(), 0, ZMQ_POLLOUT, 0};
        if (zmq::poll(&item, 1, kPacedSlice) > 0) continue;
        if (!looked) {
            last = wire();
            looked = true;
        } else if (wire_moved(last)) {
            last_progress = Clock::now();
        }
        if (Clock::now() - last_progress >= wait_) return Paced::gone;
    }
}

Paced PacedOutput::drain() {
    if (sent_ == 0) return Paced::done;
    auto last_progress = Clock::now();
    Wire last = wire();
    int quiet = 0;
    while (true) {
        if (stop_requested()) return Paced::stopped;
        // Nothing in this host's kernel for the peer, twice in a row: the
        // socket's own queue, which the kernel takes as soon as it has room,
        // is empty too.
        if (last.seen && last.queued == 0) {
            if (++quiet >= 2) return Paced::done;
        } else {
            quiet = 0;
        }
        std::this_thread::sleep_for(quiet ? std::chrono::milliseconds(20) : kPacedSlice);
        if (wire_moved(last)) last_progress = Clock::now();
        if (Clock::now() - last_progress >= wait_) return Paced::gone;
    }
}

Paced PacedOutput::wait_readable() {
    auto last_progress = Clock::now();
    Wire last = wire();
    while (true) {
        zmq::pollitem_t item{worker_.sock.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, kPacedSlice) > 0) return Paced::done;
        if (stop_requested()) return Paced::stopped;
        if (wire_moved(last)) last_progress = Clock::now();
        if (Clock::now() - last_progress >= wait_) return Paced::gone;
    }
}

}  // namespace kel
