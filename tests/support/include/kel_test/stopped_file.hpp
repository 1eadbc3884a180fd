#pragma once
// What a writer says of a file that stopped taking writes, and whether it
// says what the file holds.
#include <hdf5.h>

#include <functional>
#include <map>
#include <string>

namespace kel_test {

// The N of "writing stopped after N appends" in `text`; -1 when it has none.
inline int appends_kept(const std::string& text) {
    const std::string mark = "writing stopped after ";
    const auto at = text.find(mark);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + mark.size()));
}

// Whether the file `file` (open read-only) holds the rows of the first n
// appends of the scan: "" when it does, else what is wrong.
using RowsCheck = std::function<std::string(hid_t file, int n)>;

// Whether the failure `answer`, which tells what the file holds after
// "writing stopped after N appends: <reason>; ", says what a read of the
// file finds: "" when it does, else what the read finds against it. The
// answer's kinds, and what each needs of the file:
//   "the file is readable and holds the rows of the N appends before": it
//     opens, every object in it opens and every dataset reads whole (through
//     the HDF5 C API, as h5dump reads them), and `rows` finds the rows of
//     the N appends;
//   "the file holds the rows of the N appends before, but not all of it
//     reads (...)": `rows` finds them, and the file does not read whole;
//   "the file opens, but the rows of the N appends before do not all read
//     back (...)": it opens, and `rows` does not find them;
//   "the file is unreadable (...)": it does not open.
std::string told_truly(const std::string& answer, const std::string& file, const RowsCheck& rows);

// The kind of account `answer` gives of its file, as told_truly reads it
// ("readable", "partly readable", "rows lost", "unreadable"), or "other".
std::string account_of(const std::string& answer);

// How the failed stops of a walk told their files: "readable 66 unreadable 2".
class Accounts {
public:
    void note(const std::string& answer) { ++counts_[account_of(answer)]; }
    std::string text() const {
        std::string out;
        for (const auto& [kind, n] : counts_) out += (out.empty() ? "" : " ") + kind + " " + std::to_string(n);
        return out;
    }

private:
    std::map<std::string, int> counts_;
};

}  // namespace kel_test
