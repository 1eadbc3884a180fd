/*
 * Starts test helper programs as child processes, sends their standard output and error to
 * temporary files, and lets tests write to them, read and wait for their output, signal them and
 * reap them. The constructor spawns with posix_spawn and can pipe standard input. wait() polls
 * waitpid and keeps the status once the child is reaped, so stop(), a second wait() and the
 * destructor rely on it. The destructor closes the input, stops the child and deletes the files.
 */
#include "kel_test/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "kel_test/lines.hpp"
#include "kel_test/tempdir.hpp"

namespace kel_test {

namespace {

// With the pid, this counter keeps output file names apart across objects and test processes.
std::atomic<int> counter{0};

// The environment of this process with `env` set over it, as execve takes it.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
    // Entries whose key env sets are dropped and env's pairs are added, so env wins: PATH=/x in
    // environ with env {PATH: /y} gives only PATH=/y.
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (env.find(key) == env.end()) out.push_back(entry);
    }
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers point into `texts`, so it must outlive them unchanged; exec needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn's file actions, released when the start is done.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string bin(const std::string& name) { return std::string(KEL_BIN_DIR_SUPPORT) + "/" + name; }

// The child is started with posix_spawn: nothing of this (threaded) test
// process runs between the fork and the exec, where a lock another thread
// held could never be released.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, bool pipe_stdin) {
    std::string base = (std::filesystem::temp_directory_path() /
                        ("kel-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                           .string();
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = environment_with(env);
    std::vector<char*> argv = pointers(argv_s), envp = pointers(env_s);
    int stdin_pipe[2] = {-1, -1};
    // With O_CLOEXEC, the child keeps the read end only as descriptor 0 (dup2 clears the flag),
    // and neither original end survives the exec.
    if (pipe_stdin && ::pipe2(stdin_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(actions.get(), stdin_pipe[0], 0);
    const int rc = ::posix_spawn(&pid_, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    // The parent no longer needs the read end; the child holds its own copy.
    if (pipe_stdin) ::close(stdin_pipe[0]);
    if (rc != 0) {
        pid_ = -1;
        if (pipe_stdin) ::close(stdin_pipe[1]);
        std::error_code ec;  // the output files may have been made before the exec failed
        std::filesystem::remove(out_path_, ec);
        std::filesystem::remove(err_path_, ec);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    if (pipe_stdin) stdin_fd_ = stdin_pipe[1];
}

void ChildProcess::write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) throw std::runtime_error("the child's standard input is not a pipe");
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on until all are written; a failed
    // or zero write throws.
    while (done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n <= 0) throw std::runtime_error("writing to the child's standard input failed");
        done += static_cast<std::size_t>(n);
    }
}

ChildProcess::~ChildProcess() {
    // Closing the input first lets the child see end of input before SIGTERM comes.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stop();
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A reaped pid cannot be waited for again, so the first status is kept and returned each time.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit status, or 128 plus the signal number, as shells report it: a SIGTERM death
            // gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop() {
    // Does nothing once the child is reaped or when the spawn failed (pid_ is -1).
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The child gets 2 s to exit on SIGTERM before SIGKILL, then up to 5 s more to be reaped.
    if (!wait(std::chrono::milliseconds(2000))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

void ChildProcess::pause() {
    ::kill(pid_, SIGSTOP);
    if (!wait_stopped(std::chrono::seconds(60)))
        throw std::runtime_error("process " + std::to_string(pid_) + " did not stop at SIGSTOP");
}

void ChildProcess::resume() { ::kill(pid_, SIGCONT); }

bool ChildProcess::wait_stopped(std::chrono::milliseconds timeout) const {
    const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // "pid (comm) state ...": the state follows the last ')'.
        std::ifstream in(stat);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // rfind is used because the command name itself may hold ')'; the state letter follows ")
        // ".
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

namespace {
bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout,
                   std::size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms; the check after the loop gives a last look at the deadline, even with a
    // zero timeout.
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

bool ChildProcess::wait_for_error(const std::string& text, std::chrono::milliseconds timeout,
                                  std::size_t times) const {
    return wait_for_text(err_path_, text, timeout, times);
}

}  // namespace kel_test
