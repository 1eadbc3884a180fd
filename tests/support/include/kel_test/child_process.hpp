#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kel_test {

// A program started as a child process; stopped (SIGTERM, then SIGKILL) and
// reaped when the object goes. Standard output and error go to files.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, bool pipe_stdin = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to the child's standard input (made with pipe_stdin).
    void write_stdin(const std::string& text);
    // The exit status (or 128 + signal), or nothing when still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void stop();
    // SIGSTOP, returning once the kernel shows the process stopped: nothing
    // it had not yet read is taken after this. resume() is SIGCONT.
    void pause();
    void resume();
    // Waits until the process is stopped (by pause() or by itself); false after `timeout`.
    bool wait_stopped(std::chrono::milliseconds timeout) const;
    std::string out() const;
    std::string err() const;
    // Waits until standard output holds `text` (at least `times` times); false after `timeout`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1) const;
    // Waits until standard error holds `text` (at least `times` times); false after `timeout`.
    bool wait_for_error(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1) const;

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// Path of a program built next to the tests.
std::string bin(const std::string& name);

}  // namespace kel_test
