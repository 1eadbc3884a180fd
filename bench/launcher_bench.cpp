// bench_launcher: the SSH launcher's relay against the OpenSSH client on the
// same sshd (loopback), and the relay's CPU use once every channel has ended.
//   relay throughput / ssh -tt throughput      target >= 0.5
//   relay CPU seconds per wall second, ended   target < 0.02
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "bench_util.hpp"
#include "kel/launcher.hpp"
#include "kel_test/sshd.hpp"

// `posix_spawn` is passed `environ`, so the child inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

// The remote command writes 64 MiB (67,108,864 bytes). `kBytes` turns the measured times into
// MB/s.
constexpr const char* kRemote = "head -c 64M /dev/zero";
constexpr double kBytes = 64.0 * 1024 * 1024;

// Runs a program with its standard output on /dev/null; false when it fails.
bool run_quietly(const std::vector<std::string>& argv) {
    // Only descriptor 1 is reopened to /dev/null. Standard error still reaches the terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // `posix_spawn` does not search PATH, so `args[0]` must be a full path, such as /usr/bin/ssh.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // When the spawn fails, no child exists and nothing is waited for.
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal also counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the user plus system CPU time of the whole process, all threads included. The
// microsecond fields may add up past 1e6, which the division still handles.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    // Without a usable sshd, the bench reports the skip and still exits 0.
    if (auto reason = kel_test::SshServer::unavailable()) {
        std::cout << "bench_launcher: skipped: " << *reason << "\n";
        return 0;
    }
    kel_test::SshServer sshd;
    // The server's own key goes into a known_hosts file, so host checking passes for both the
    // relay and ssh with StrictHostKeyChecking=yes.
    const std::string known_hosts = sshd.write_known_hosts("known_hosts", sshd.known_hosts_line() + "\n");
    auto worker = [&](const char* command, const char* args) {
        return Value(Map{{"hostname", "127.0.0.1"},
                         {"port", sshd.port()},
                         {"username", sshd.user()},
                         {"key_filename", sshd.client_key()},
                         {"known_hosts", known_hosts},
                         {"command", command},
                         {"args", args}});
    };

    std::ofstream devnull("/dev/null");
    std::size_t relayed = 0;
    // Each repetition builds a fresh launcher and relay and loops until no channel is watched.
    // `relayed` resets each time, so the printed byte count is the last repetition's.
    double relay_s = kel_bench::best_of(3, [&] {
        auto entities = kel::kel_launcher<kel::RemoteWorkEntity>(List{worker("head", "-c 64M /dev/zero")});
        kel::Relay relay(entities);
        relayed = 0;
        while (relay.watched() > 0) relayed += relay.relay_once(kel::Relay::kWait, devnull);
    });
    bool ssh_ok = true;
    double ssh_s = kel_bench::best_of(3, [&] {
        // `ssh_ok` is AND-ed across repetitions, so a single failed run stays visible in the
        // output. `-F /dev/null` ignores user config, and BatchMode stops prompts.
        ssh_ok = run_quietly({"/usr/bin/ssh", "-tt", "-F", "/dev/null", "-p", std::to_string(sshd.port()), "-i",
                              sshd.client_key(), "-o", "UserKnownHostsFile=" + known_hosts, "-o",
                              "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
                              "BatchMode=yes", "-o", "LogLevel=ERROR", "-l", sshd.user(), "127.0.0.1", kRemote}) &&
                 ssh_ok;
    });
    std::printf("remote '%s': relay %.3f s (%zu bytes), ssh -tt %.3f s%s\n", kRemote, relay_s, relayed, ssh_s,
                ssh_ok ? "" : " (ssh FAILED)");
    // `ssh_s / relay_s` is relay throughput over ssh throughput. For example, ssh at 0.4 s and
    // relay at 0.6 s gives 0.667.
    kel_bench::print_ratio("relay throughput / OpenSSH client (-tt)", ssh_s / relay_s, ">= 0.5");
    std::printf("relay %.0f MB/s, ssh %.0f MB/s\n", kBytes / relay_s / 1e6, kBytes / ssh_s / 1e6);

    // Two commands that end at once are drained until nothing is watched. Only then does the CPU
    // clock start.
    auto entities = kel::kel_launcher<kel::RemoteWorkEntity>(List{worker("true", ""), worker("printf", "x")});
    kel::Relay relay(entities);
    while (relay.watched() > 0) relay.relay_once(kel::Relay::kWait, devnull);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 2s) relay.relay_once(kel::Relay::kWait, devnull);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kel_bench::print_ratio("relay CPU per wall second, only ended channels", (cpu_seconds() - cpu0) / wall, "< 0.02");
    return 0;
}
