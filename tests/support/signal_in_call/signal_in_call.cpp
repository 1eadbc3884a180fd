// signal_in_call: makes a SIGTERM land inside one named ZeroMQ or socket
// call, as when the service manager's signal arrives while the program is in
// that call. Loaded with LD_PRELOAD into a program under test; it stands in
// front of ZeroMQ's calls and of the C library's poll and connect (which
// Redis's client library and our own Redis client make) and does what the
// kernel and ZeroMQ do when a signal interrupts one: the signal's handler
// runs (the signal is raised in the calling thread, or sent to the process
// when that thread blocks it), and the call fails with EINTR: before it did
// anything, except a connect, whose connection the kernel goes on making.
//
//   KEL_SIGNAL_IN     the call: zmq_msg_recv, zmq_msg_send, zmq_send,
//                     zmq_poll, zmq_getsockopt, zmq_setsockopt,
//                     zmq_ctx_term, poll or connect
//   KEL_SIGNAL_UNDER  only while this function is being called: a part of
//                     its (mangled) name, as an exported symbol of a shared
//                     library (e.g. "send_string_back"); any when unset
//   KEL_SIGNAL_FRAME  for receives: "first" (a message's first frame) or
//                     "rest"; for sends: "more" (a frame with more to come)
//                     or "last"; any frame when unset
//   KEL_SIGNAL_AFTER  how many matching calls to let pass first (default 0)
//   KEL_SIGNAL_ARMED_BY  only calls that come after the process's first call
//                     of this one (e.g. the first poll after a message was
//                     read: zmq_msg_recv)
//
// Once per process (a forked child counts afresh): the matching call is
// interrupted, and "signal_in_call: SIGTERM in <call>" goes to standard error.
#include <dlfcn.h>
#include <execinfo.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <zmq.h>

namespace {

const char* setting(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether a function whose name holds `part` is on the calling thread's stack.
bool under(const char* part) {
    void* frames[128];
    const int n = backtrace(frames, 128);
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) != 0 && info.dli_sname && std::strstr(info.dli_sname, part)) return true;
    }
    return false;
}

std::mutex mutex;
pid_t counting = 0;  // the process the count is of
long seen = 0;
bool fired = false;
bool armed = false;

// Starts the count afresh in a process that has not counted yet (under `mutex`).
void count_in_this_process() {
    if (counting == ::getpid()) return;
    counting = ::getpid();
    seen = 0;
    fired = false;
    armed = false;
}

// Notes a call of `call` (a call that arms the count has been made).
void note(const char* call) {
    const char* arming = setting("KEL_SIGNAL_ARMED_BY");
    if (!arming || std::strcmp(arming, call) != 0) return;
    std::lock_guard lock(mutex);
    count_in_this_process();
    armed = true;
}

// Whether this call of `call` (its frame as `frame` names it) is the one to interrupt.
bool due(const char* call, const char* frame) {
    const char* wanted = setting("KEL_SIGNAL_IN");
    if (!wanted || std::strcmp(wanted, call) != 0) return false;
    const char* wanted_frame = setting("KEL_SIGNAL_FRAME");
    if (wanted_frame && frame && std::strcmp(wanted_frame, frame) != 0) return false;
    std::lock_guard lock(mutex);
    count_in_this_process();
    if (fired) return false;
    if (setting("KEL_SIGNAL_ARMED_BY") && !armed) return false;
    if (const char* part = setting("KEL_SIGNAL_UNDER"); part && !under(part)) return false;
    const char* after = setting("KEL_SIGNAL_AFTER");
    if (seen++ < (after ? std::atol(after) : 0)) return false;
    fired = true;
    return true;
}

int interrupted(const char* call) {
    sigset_t blocked;
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    if (sigismember(&blocked, SIGTERM)) {
        ::kill(::getpid(), SIGTERM);
    } else {
        ::raise(SIGTERM);  // the handler runs before this returns
    }
    char line[128];
    const int n = std::snprintf(line, sizeof line, "signal_in_call: SIGTERM in %s\n", call);
    if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
    errno = EINTR;
    return -1;
}

bool more_to_read(void* socket) {
    static const auto getsockopt = real<int (*)(void*, int, void*, size_t*)>("zmq_getsockopt");
    int more = 0;
    size_t size = sizeof more;
    return getsockopt(socket, ZMQ_RCVMORE, &more, &size) == 0 && more != 0;
}

}  // namespace

extern "C" {

int zmq_msg_recv(zmq_msg_t* msg, void* socket, int flags) {
    static const auto call = real<int (*)(zmq_msg_t*, void*, int)>("zmq_msg_recv");
    if (due("zmq_msg_recv", more_to_read(socket) ? "rest" : "first")) return interrupted("zmq_msg_recv");
    const int got = call(msg, socket, flags);
    if (got >= 0) note("zmq_msg_recv");
    return got;
}

int zmq_msg_send(zmq_msg_t* msg, void* socket, int flags) {
    static const auto call = real<int (*)(zmq_msg_t*, void*, int)>("zmq_msg_send");
    if (due("zmq_msg_send", (flags & ZMQ_SNDMORE) ? "more" : "last")) return interrupted("zmq_msg_send");
    const int sent = call(msg, socket, flags);
    if (sent >= 0) note("zmq_msg_send");
    return sent;
}

int zmq_send(void* socket, const void* buf, size_t len, int flags) {
    static const auto call = real<int (*)(void*, const void*, size_t, int)>("zmq_send");
    if (due("zmq_send", (flags & ZMQ_SNDMORE) ? "more" : "last")) return interrupted("zmq_send");
    const int sent = call(socket, buf, len, flags);
    if (sent >= 0) note("zmq_send");
    return sent;
}

int zmq_poll(zmq_pollitem_t* items, int count, long timeout) {
    static const auto call = real<int (*)(zmq_pollitem_t*, int, long)>("zmq_poll");
    if (due("zmq_poll", nullptr)) return interrupted("zmq_poll");
    return call(items, count, timeout);
}

int zmq_getsockopt(void* socket, int option, void* value, size_t* size) {
    static const auto call = real<int (*)(void*, int, void*, size_t*)>("zmq_getsockopt");
    if (due("zmq_getsockopt", nullptr)) return interrupted("zmq_getsockopt");
    return call(socket, option, value, size);
}

int zmq_setsockopt(void* socket, int option, const void* value, size_t size) {
    static const auto call = real<int (*)(void*, int, const void*, size_t)>("zmq_setsockopt");
    if (due("zmq_setsockopt", nullptr)) return interrupted("zmq_setsockopt");
    return call(socket, option, value, size);
}

int zmq_ctx_term(void* context) {
    static const auto call = real<int (*)(void*)>("zmq_ctx_term");
    if (due("zmq_ctx_term", nullptr)) return interrupted("zmq_ctx_term");
    return call(context);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static const auto call = real<int (*)(struct pollfd*, nfds_t, int)>("poll");
    if (due("poll", nullptr)) return interrupted("poll");
    return call(fds, count, timeout);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    static const auto call = real<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
    if (!due("connect", nullptr)) return call(fd, address, length);
    // The kernel goes on making the connection; the caller is told EINTR.
    const int made = call(fd, address, length);
    if (made != 0 && errno != EINPROGRESS) return made;
    return interrupted("connect");
}

}  // extern "C"
