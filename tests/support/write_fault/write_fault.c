// A write the kernel refuses, on demand: loaded with LD_PRELOAD into a
// program under test, it refuses chosen calls of write, pwrite, pwrite64,
// writev, pwritev and pwritev64 to files under one folder with a chosen
// errno, as a full disk, an I/O error or a file-size limit would.
//
//   KEL_WRITE_FAULT_PATH   only writes to files whose path starts with this
//                          count (sockets, pipes and other files never do)
//   KEL_WRITE_FAULT_ARM    optional: writes count only while this file
//                          exists; it may hold "AT COUNT", which then
//                          stands for the two settings below, and each new
//                          text in it begins a new count (so one process
//                          serves case after case)
//   KEL_WRITE_FAULT_AT     the first counted write refused (1 = the first)
//   KEL_WRITE_FAULT_COUNT  how many counted writes from there are refused
//                          (default 1; 0: every one from there on)
//   KEL_WRITE_FAULT_ERRNO  ENOSPC (default), EIO, EFBIG, EDQUOT or a number
//   KEL_WRITE_FAULT_FIRED  optional: made, holding the refused file's path,
//                          at the first refusal of a count
//
// kel_test/write_fault.hpp sets these for a child process.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// The count so far, and the arm file's text it belongs to.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long counted;
static int fired;
static char armed_as[64];

static int refused_errno(void) {
    const char* name = getenv("KEL_WRITE_FAULT_ERRNO");
    if (!name || !*name || strcmp(name, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(name, "EIO") == 0) return EIO;
    if (strcmp(name, "EFBIG") == 0) return EFBIG;
    if (strcmp(name, "EDQUOT") == 0) return EDQUOT;
    return atoi(name);
}

static long setting(const char* name, long otherwise) {
    const char* text = getenv(name);
    return text && *text ? atol(text) : otherwise;
}

// The arm file's text (empty when it holds none); 0 when it does not exist.
static int read_arm(const char* arm, char* text, size_t size) {
    const int in = open(arm, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    const ssize_t n = read(in, text, size - 1);
    close(in);
    text[n > 0 ? n : 0] = '\0';
    return 1;
}

// Whether this write to `fd` is refused; errno is set when it is.
static int refuse(int fd) {
    const char* prefix = getenv("KEL_WRITE_FAULT_PATH");
    if (!prefix || !*prefix) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    if (strncmp(path, prefix, strlen(prefix)) != 0) return 0;
    long at = setting("KEL_WRITE_FAULT_AT", 1), count = setting("KEL_WRITE_FAULT_COUNT", 1);
    char text[64] = "";
    const char* arm = getenv("KEL_WRITE_FAULT_ARM");
    if (arm && *arm && !read_arm(arm, text, sizeof text)) return 0;
    if (*text) sscanf(text, "%ld %ld", &at, &count);
    pthread_mutex_lock(&lock);
    if (strcmp(text, armed_as) != 0) {  // a new case: a new count
        snprintf(armed_as, sizeof armed_as, "%s", text);
        counted = 0;
        fired = 0;
    }
    const long k = ++counted;
    const int refused = k >= at && (count <= 0 || k < at + count);
    const int first = refused && !fired;
    if (refused) fired = 1;
    pthread_mutex_unlock(&lock);
    if (!refused) return 0;
    const char* mark = getenv("KEL_WRITE_FAULT_FIRED");
    if (first && mark && *mark) {
        // Written with the system call itself: this file's write is not looked at again.
        const int out = open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            (void)syscall(SYS_write, out, path, (size_t)n);
            close(out);
        }
    }
    errno = refused_errno();
    return 1;
}

#define NEXT(name) ((name##_fn)dlsym(RTLD_NEXT, #name))

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*pwritev64_fn)(int, const struct iovec*, int, off64_t);

ssize_t write(int fd, const void* buf, size_t size) {
    if (refuse(fd)) return -1;
    return NEXT(write)(fd, buf, size);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
    if (refuse(fd)) return -1;
    return NEXT(pwrite)(fd, buf, size, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t size, off64_t offset) {
    if (refuse(fd)) return -1;
    return NEXT(pwrite64)(fd, buf, size, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (refuse(fd)) return -1;
    return NEXT(writev)(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    if (refuse(fd)) return -1;
    return NEXT(pwritev)(fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
    if (refuse(fd)) return -1;
    return NEXT(pwritev64)(fd, iov, count, offset);
}
