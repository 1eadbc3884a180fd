#include "kel_test/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "kel_test/lines.hpp"
#include "kel_test/tempdir.hpp"

namespace kel_test {

namespace {
int counter = 0;
}

std::string bin(const std::string& name) { return std::string(KEL_BIN_DIR_SUPPORT) + "/" + name; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, bool pipe_stdin) {
    std::string base = (std::filesystem::temp_directory_path() /
                        ("kel-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                           .string();
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    int stdin_pipe[2] = {-1, -1};
    if (pipe_stdin && ::pipe2(stdin_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (pipe_stdin) ::dup2(stdin_pipe[0], 0);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        std::perror("execv");
        ::_exit(127);
    }
    if (pipe_stdin) {
        ::close(stdin_pipe[0]);
        stdin_fd_ = stdin_pipe[1];
    }
}

void ChildProcess::write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) throw std::runtime_error("the child's standard input is not a pipe");
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n <= 0) throw std::runtime_error("writing to the child's standard input failed");
        done += static_cast<std::size_t>(n);
    }
}

ChildProcess::~ChildProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stop();
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::milliseconds(2000))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

namespace {
bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout,
                   std::size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (occurrences(read_file(path), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return occurrences(read_file(path), text) >= times;
}
}  // namespace

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                   std::size_t times) const {
    return wait_for_text(out_path_, text, timeout, times);
}

bool ChildProcess::wait_for_error(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for_text(err_path_, text, timeout);
}

}  // namespace kel_test
