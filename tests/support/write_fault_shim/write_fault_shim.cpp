// write_fault_shim: a stalling or refusing disk for one file, put in front of
// a program with LD_PRELOAD. It counts the write calls (write, pwrite,
// pwrite64, writev, pwritev) to the files whose path holds
// KEL_WRITE_FAULT_PATH and acts on the KEL_WRITE_FAULT_NTH of them (1 by
// default) and the KEL_WRITE_FAULT_TIMES - 1 after it (1 by default; 0: every
// one from the N-th on):
//   KEL_WRITE_FAULT_DELAY_MS  the call waits this long before it is made
//                             (a filesystem that stalls);
//   KEL_WRITE_FAULT_ERRNO     the call is refused with this error (a name:
//                             ENOSPC, EIO, EFBIG, EDQUOT; or its number).
// With KEL_WRITE_FAULT_ARM, calls are counted only once that file exists,
// so a test picks the moment from which the N-th is counted. With
// KEL_WRITE_FAULT_NTH_IN_NAME=1, the calls are counted per file, and N is
// the number a file's name starts with ("17.h5": its 17th write call); files
// whose names start with no number are left alone, so one program writes
// file after file, each with its own write acted on. Each call acted
// on is told on standard error, before and after:
//   write_fault_shim: write 3 to '/data/road.h5' held for 1600 ms
//   write_fault_shim: write 3 to '/data/road.h5' made after its hold
//   write_fault_shim: write 3 to '/data/road.h5' refused with ENOSPC
// Without KEL_WRITE_FAULT_PATH the shim passes every call on untouched.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Fault {
    std::string path_part;
    std::string arm_file;
    long nth = 1;
    long times = 1;
    long delay_ms = 0;
    int error = 0;
    std::string error_name;
    bool nth_in_name = false;
};

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

int errno_of(const std::string& name) {
    static const struct {
        const char* name;
        int value;
    } known[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EFBIG", EFBIG}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}, {"EINTR", EINTR}};
    for (const auto& k : known)
        if (name == k.name) return k.value;
    return static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
}

const Fault& fault() {
    static const Fault f = [] {
        Fault out;
        if (const char* p = std::getenv("KEL_WRITE_FAULT_PATH")) out.path_part = p;
        if (const char* a = std::getenv("KEL_WRITE_FAULT_ARM")) out.arm_file = a;
        out.nth = env_number("KEL_WRITE_FAULT_NTH", 1);
        out.times = env_number("KEL_WRITE_FAULT_TIMES", 1);
        out.delay_ms = env_number("KEL_WRITE_FAULT_DELAY_MS", 0);
        out.nth_in_name = env_number("KEL_WRITE_FAULT_NTH_IN_NAME", 0) != 0;
        if (const char* e = std::getenv("KEL_WRITE_FAULT_ERRNO"); e && *e) {
            out.error_name = e;
            out.error = errno_of(out.error_name);
        }
        return out;
    }();
    return f;
}

std::atomic<long> counted{0};

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);

// Writes `text` to standard error past the shim.
void tell(const std::string& text) {
    static const WriteFn write_past = real<WriteFn>("write");
    if (write_past) (void)!write_past(2, text.data(), text.size());
}

// The path of descriptor `fd`, empty when it has none.
std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Counts a call to `fd` and acts on it when it is one of the fault's: true
// when the call is refused (errno set).
bool act_on(int fd) {
    const Fault& f = fault();
    if (f.path_part.empty()) return false;
    const int saved = errno;
    const std::string path = path_of(fd);
    if (path.find(f.path_part) == std::string::npos) {
        errno = saved;
        return false;
    }
    struct stat armed;
    if (!f.arm_file.empty() && stat(f.arm_file.c_str(), &armed) != 0) {
        errno = saved;
        return false;
    }
    long nth = f.nth;
    long n = 0;
    if (f.nth_in_name) {
        // The number the file's name starts with, and the file's own count.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            errno = saved;
            return false;
        }
        nth = std::strtol(name.c_str(), nullptr, 10);
        static std::mutex guard;
        static std::map<std::string, long> per_file;
        const std::lock_guard<std::mutex> lock(guard);
        n = ++per_file[path];
    } else {
        n = ++counted;
    }
    const bool hit = n >= nth && (f.times <= 0 || n < nth + f.times);
    errno = saved;
    if (!hit) return false;
    const std::string call = "write_fault_shim: write " + std::to_string(n) + " to '" + path + "'";
    if (f.delay_ms > 0) {
        tell(call + " held for " + std::to_string(f.delay_ms) + " ms\n");
        timespec left{f.delay_ms / 1000, (f.delay_ms % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        if (f.error == 0) tell(call + " made after its hold\n");
    }
    if (f.error != 0) {
        tell(call + " refused with " + f.error_name + "\n");
        errno = f.error;
        return true;
    }
    errno = saved;
    return false;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static const WriteFn next = real<WriteFn>("write");
    if (act_on(fd)) return -1;
    return next(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (act_on(fd)) return -1;
    return next(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (act_on(fd)) return -1;
    return next(fd, buf, count, offset);
}

ssize_t writev(int fd, const iovec* iov, int iovcnt) {
    static const auto next = real<ssize_t (*)(int, const iovec*, int)>("writev");
    if (act_on(fd)) return -1;
    return next(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) {
    static const auto next = real<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
    if (act_on(fd)) return -1;
    return next(fd, iov, iovcnt, offset);
}

}  // extern "C"
