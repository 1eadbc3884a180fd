/*
 * Reads and replaces settings files and makes their folders, turning each system failure into a
 * SettingsError that names the action, the path and the system's reason. read_text reads a whole
 * file in 64 KiB chunks, replace_file forwards to kel::replace_file, and make_folders creates a
 * folder together with its parents.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kel/files/fd.hpp"
#include "kel/files/replace_file.hpp"
#include "kel/settings/errors.hpp"

namespace kel::settings_io {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw SettingsError(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> read_text(const std::string& path, Access access) {
    Fd fd(::open(path.c_str(), (access == Access::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read", path, errno);
    // Opening a directory read-only succeeds on POSIX, so fstat is what rejects a directory, and
    // it does so with EISDIR.
    if (S_ISDIR(st.st_mode)) fail("cannot read", path, EISDIR);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is tried again; only a return of zero ends the loop.
            if (errno == EINTR) continue;
            fail("cannot read", path, errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

void replace_file(const std::string& path, const std::string& text) {
    try {
        kel::replace_file(path, text);
    } catch (const std::system_error& e) {
        throw SettingsError(e.what());
    }
}

void make_folders(const std::string& folder) {
    // An empty folder name fails at once, with the same message form as any other failure.
    if (folder.empty()) throw SettingsError("cannot make folder '': " + std::string(std::strerror(ENOENT)));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec && ec != std::errc::file_exists) throw SettingsError("cannot make folder " + folder + ": " + ec.message());
}

}  // namespace kel::settings_io
