#include "kel_test/sshd.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "kel_test/ports.hpp"

namespace kel_test {

using namespace std::chrono_literals;

namespace {
int key_counter = 0;
}

std::optional<std::string> SshServer::unavailable() {
    if (::geteuid() == 0 || std::getenv("CI")) return std::nullopt;
    return "sshd needs root here (its privilege-separation folder /run/sshd and logins as the test's user); "
           "run as root or in CI";
}

std::string SshServer::make_key(const std::string& name) {
    const std::string path = (dir_ / name).string();
    ChildProcess keygen("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "kel-test", "-f", path});
    auto status = keygen.wait(30s);
    if (!status || *status != 0) throw std::runtime_error("ssh-keygen failed: " + keygen.err());
    std::istringstream pub(read_file(path + ".pub"));
    std::string type, base64;
    pub >> type >> base64;
    return type + " " + base64;
}

SshServer::SshServer() : port_(free_port()) {
    if (const passwd* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
    host_key_ = make_key("host_key");
    make_key("client_key");
    std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    std::filesystem::create_directories(home());
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    write_file(dir_ / "sshd_config",
               "Port " + std::to_string(port_) + "\n"
               "ListenAddress 127.0.0.1\n"
               "HostKey " + (dir_ / "host_key").string() + "\n"
               "PidFile " + (dir_ / "sshd.pid").string() + "\n"
               "UsePAM no\n"
               "PermitRootLogin prohibit-password\n"
               "PasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\n"
               "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n"
               "StrictModes no\n"
               "PrintMotd no\n"
               "LogLevel VERBOSE\n"
               // Remote commands run under the user's own shell; keep them off
               // the user's start-up files (Debian's bash reads ~/.bashrc for a
               // command from sshd unless SHLVL is above 1, and a start-up file
               // can take minutes or hang when killed halfway).
               // HOME of remote commands is a folder of the server's own, so
               // that launch lines using ~ or $HOME write nothing elsewhere.
               "SetEnv SHLVL=3 HOME=" + home().string() + "\n"
               "PermitUserRC no\n");
    proc_ = std::make_unique<ChildProcess>("/usr/sbin/sshd",
                                           std::vector<std::string>{"-D", "-e", "-f", (dir_ / "sshd_config").string()});
    if (!proc_->wait_for_error("Server listening", 30s))
        throw std::runtime_error("sshd did not start: " + proc_->err());
}

std::string SshServer::known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key_;
}

std::string SshServer::changed_known_hosts_line() {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + make_key("other_key_" + std::to_string(key_counter++));
}

std::string SshServer::write_known_hosts(const std::string& name, const std::string& text) const {
    write_file(dir_ / name, text);
    return (dir_ / name).string();
}

}  // namespace kel_test
