// outq_pause: an LD_PRELOAD shim that puts a pause before every other read
// of a socket's send queue (ioctl SIOCOUTQ) of each thread, so that a peer's
// acknowledgements arrive between a sender's reads of its connection's
// counters, as they may at any moment.
//
//   KEL_TEST_OUTQ_PAUSE_US   the pause in microseconds (none when unset or 0)
//
// kel_test_outq_pauses() tells how many pauses were made (a test asks with
// dlsym whether the shim is loaded).
#include <dlfcn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>

namespace {

using Ioctl = int (*)(int, unsigned long, ...);

std::atomic<long> pauses{0};

long pause_us() {
    static const long us = [] {
        const char* text = std::getenv("KEL_TEST_OUTQ_PAUSE_US");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return us;
}

}  // namespace

extern "C" long kel_test_outq_pauses() { return pauses.load(); }

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    thread_local unsigned long reads = 0;
    if (request == SIOCOUTQ && pause_us() > 0 && reads++ % 2 == 0) {
        const long us = pause_us();
        timespec pause{us / 1000000, us % 1000000 * 1000};
        while (::nanosleep(&pause, &pause) != 0) {
        }
        ++pauses;
    }
    return real(fd, request, arg);
}
