#include "kel/proctitle.hpp"

#include <sys/prctl.h>

#include <cstring>
#include <mutex>

namespace kel {

namespace {

struct StartArgs {
    std::vector<std::string> argv;
    char* area = nullptr;   // first byte of the argv strings
    std::size_t size = 0;   // contiguous bytes they occupy
};

StartArgs& start_args() {
    static StartArgs* s = new StartArgs();  // kept to the end of the process
    return *s;
}

// glibc passes argc, argv and envp to the initialisers of every loaded object.
void capture(int argc, char** argv, char**) {
    StartArgs& s = start_args();
    if (!s.argv.empty() || argc <= 0 || !argv) return;
    for (int i = 0; i < argc; ++i) s.argv.emplace_back(argv[i] ? argv[i] : "");
    s.area = argv[0];
    char* end = argv[0];
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != end) break;  // only the contiguous run can be rewritten
        end = argv[i] + std::strlen(argv[i]) + 1;
    }
    s.size = static_cast<std::size_t>(end - s.area);
}

__attribute__((section(".init_array"), used)) void (*capture_entry)(int, char**, char**) = capture;

std::mutex title_mutex;

}  // namespace

void setproctitle(const std::string& title) {
    std::lock_guard lock(title_mutex);
    ::prctl(PR_SET_NAME, title.substr(0, 15).c_str(), 0, 0, 0);
    StartArgs& s = start_args();
    if (s.area && s.size > 1) {
        std::size_t n = std::min(title.size(), s.size - 1);
        std::memcpy(s.area, title.data(), n);
        std::memset(s.area + n, 0, s.size - n);
    }
}

std::string getproctitle() {
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

const std::vector<std::string>& process_argv() { return start_args().argv; }

}  // namespace kel
