/*
 * Keeps a run counter in one file: getRunId locks the folder, reads the first line as a
 * three-character prefix plus a number, and writes back the number plus one; read_run_id only
 * reads. Open, lock and read failures become std::system_error carrying errno.
 */
#include "kel/runcounter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "kel/files.hpp"

namespace kel {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    // Takes errno as it stands at the call, so callers call it right after the failing system
    // call.
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

const char* const kSpace = " \t\n\r\f\v";

std::string trim(const std::string& s) {
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string first_line_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read", path);
    std::string line;
    // An empty file leaves the line empty; only a hard read error is reported.
    std::getline(in, line);
    if (in.bad()) fail("cannot read", path);
    return trim(line);
}

// An optional sign and decimal digits, white space allowed around them.
std::optional<long long> counter_of(const std::string& text) {
    std::string t = trim(text);
    // std::from_chars accepts no '+', so one is dropped here, and "+-5" is refused rather than
    // read as -5.
    if (!t.empty() && t[0] == '+') {
        t.erase(0, 1);
        if (!t.empty() && t[0] == '-') return std::nullopt;
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || end != t.data() + t.size()) return std::nullopt;
    // Digits too large for long long throw instead of counting on from 0.
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("run counter '" + t + "' is out of range");
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::string format_id(const std::string& prefix, long long counter) {
    std::string digits = std::to_string(counter < 0 ? -counter : counter);
    // Example: 42 gives "0000000042", and -5 gives "-000000005" after the prefix.
    std::size_t width = counter < 0 ? 9 : 10;  // the sign counts towards the ten characters
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return prefix + (counter < 0 ? "-" : "") + digits;
}

}  // namespace

std::filesystem::path run_id_path() { return std::filesystem::path(home_directory()) / ".kel" / "runId.txt"; }

std::string getRunId() {
    const std::filesystem::path path = run_id_path();
    // The lock is taken on the folder: the file itself is replaced by every update.
    Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) fail("cannot open", path.parent_path());
    // Retries when a signal interrupts the wait; any other error throws.
    while (::flock(folder.get(), LOCK_EX) != 0)
        if (errno != EINTR) fail("cannot lock", path.parent_path());

    if (!std::filesystem::exists(path)) replace_file(path.string(), "RUN0");
    std::string line = first_line_of(path);
    // Example: "RUN0" gives prefix "RUN", counter 0 and new identifier "RUN0000000001".
    std::string prefix = line.substr(0, 3);
    std::string rest = line.size() > 3 ? line.substr(3) : "";
    long long counter = counter_of(rest).value_or(0);
    // Refused before counter + 1 could overflow.
    if (counter == std::numeric_limits<long long>::max())
        throw std::out_of_range("run counter " + rest + " cannot count further");
    std::string id = format_id(prefix, counter + 1);
    replace_file(path.string(), id);
    return id;
}

std::string read_run_id() {
    const std::filesystem::path path = run_id_path();
    if (!std::filesystem::exists(path)) {
        // Sets errno so the thrown error carries a no-such-file code.
        errno = ENOENT;
        fail("no run identifier file", path);
    }
    return first_line_of(path);
}

}  // namespace kel
