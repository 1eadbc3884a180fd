/*
 * Replaces a file atomically by writing a uniquely named temporary file beside it, syncing it and
 * renaming it over the target. Every failure after the temporary exists unlinks it before
 * throwing.
 */
#include "kel/files/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kel/files/fd.hpp"

namespace kel {
namespace {

[[noreturn]] void fail(const std::string& path, int err) {
    throw std::system_error(err, std::generic_category(), "cannot write " + path);
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

void replace_file(const std::string& path, std::string_view text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    // The link's target is resolved so the rename replaces the file it points to; if resolving
    // fails, the link path itself is used.
    if (fs::is_symlink(target, ec)) {
        auto resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    fs::path folder = target.parent_path();
    // A bare name such as "notes.txt" has an empty parent, which means the current folder.
    if (folder.empty()) folder = ".";

    struct stat old {};
    bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && S_ISDIR(old.st_mode)) fail(path, EISDIR);

    std::string temp;
    int raw = -1;
    // Names look like ".notes.txt.tmp.4242.7". O_EXCL makes a taken name fail with EEXIST, so the
    // next counter value is tried, up to 100 times.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = (folder / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(temp_counter++)))
                   .string();
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) fail(path, errno);
    }
    if (raw < 0) fail(path, EEXIST);
    Fd fd(raw);
    // The unlink runs before the throw; `fd` is still closed by its destructor as the exception
    // unwinds.
    auto abandon = [&](int err) {
        ::unlink(temp.c_str());
        fail(path, err);
    };
    // Copies the old permission bits before any data is written; a new file keeps 0666 less the
    // umask from open.
    if (existed && ::fchmod(fd.get(), old.st_mode & 07777) != 0) abandon(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) abandon(errno);
    // Closing before the rename lets a write error reported only at close abandon the temporary
    // file instead of installing it.
    if (fd.close() != 0) abandon(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) abandon(errno);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());  // the rename itself on disk; best effort
}

}  // namespace kel
