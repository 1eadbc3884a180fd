/*
 * Checks what an answer text claims about an HDF5 file against the file itself. claim_of matches
 * the answer against four fixed sentence forms, each built around the append count from
 * appends_kept, and account_of turns the match into a short label. told_truly opens the file
 * read-only and runs the caller's rows check for that count. For the readable and partly readable
 * claims, it also walks every object with whole_read. The result is an empty text when the claim
 * holds, and otherwise a reason it does not.
 */
#include "kel_test/stopped_file.hpp"

#include <optional>

#include "kel/h5/file.hpp"
#include "kel/h5/handle.hpp"

namespace kel_test {

namespace {

enum class Claim { Readable, PartlyReadable, RowsLost, Unreadable };

// Shared with read_object through the void pointer that H5Ovisit2 passes to each call.
struct Walk {
    hid_t file;
    std::string fault;  // the first object that did not read, and why
};

herr_t read_object(hid_t, const char* name, const H5O_info_t* info, void* walk) {
    auto& w = *static_cast<Walk*>(walk);
    // Objects other than datasets pass. Returning 1 ends the visit at the first dataset that fails
    // to read, and 0 goes on.
    if (info->type != H5O_TYPE_DATASET) return 0;
    try {
        kel::h5::read(w.file, std::string("/") + name);
    } catch (const std::exception& e) {
        w.fault = std::string("dataset '/") + name + "' does not read: " + e.what();
        return 1;
    }
    return 0;
}

// "" when every object of the file opens and every dataset reads whole, as
// h5dump reads them.
std::string whole_read(hid_t file) {
    Walk w{file, {}};
    // When read_object ends the visit early, w.fault is already set. A negative result with no
    // fault means listing the objects itself failed.
    if (H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, read_object, &w, H5O_INFO_BASIC) < 0 && w.fault.empty()) {
        return "its objects do not all list";
    }
    return w.fault;
}

// What `answer` claims of its file, and the appends it names.
std::optional<Claim> claim_of(const std::string& answer, std::string& appends) {
    const int n = appends_kept(answer);
    if (n < 0) return std::nullopt;
    // n = 1 gives "1 append" and n = 3 gives "3 appends", so the sentence forms match the answer's
    // grammar.
    appends = std::to_string(n) + (n == 1 ? " append" : " appends");
    // The forms are tried in this order and the first match wins.
    if (answer.find("the file is readable and holds the rows of the " + appends + " before") != std::string::npos) {
        return Claim::Readable;
    }
    if (answer.find("the file holds the rows of the " + appends + " before, but not all of it reads (") !=
        std::string::npos) {
        return Claim::PartlyReadable;
    }
    if (answer.find("the file opens, but the rows of the " + appends + " before do not all read back (") !=
        std::string::npos) {
        return Claim::RowsLost;
    }
    if (answer.find("the file is unreadable (") != std::string::npos) return Claim::Unreadable;
    return std::nullopt;
}

}  // namespace

std::string account_of(const std::string& answer) {
    std::string appends;
    const std::optional<Claim> claim = claim_of(answer, appends);
    if (!claim) return "other";
    switch (*claim) {
    case Claim::Readable: return "readable";
    case Claim::PartlyReadable: return "partly readable";
    case Claim::RowsLost: return "rows lost";
    case Claim::Unreadable: return "unreadable";
    }
    return "other";
}

std::string told_truly(const std::string& answer, const std::string& file, const RowsCheck& rows) {
    // appends_kept is checked first so that a missing count and an unknown sentence get different
    // reasons, although claim_of rejects both.
    const int n = appends_kept(answer);
    if (n < 0) return "the answer names no appends kept";
    std::string appends;
    const std::optional<Claim> told = claim_of(answer, appends);
    if (!told) return "the answer does not tell what the file holds";
    const Claim claim = *told;
    kel::h5::quiet_errors();
    const hid_t id = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // For an Unreadable claim, a file that fails to open is the truthful case, so the result is
    // empty. For every other claim it is a fault.
    if (id < 0) return claim == Claim::Unreadable ? "" : "the file does not open";
    kel::h5::Handle f(id, file);
    if (claim == Claim::Unreadable) return "the file opens";
    std::string rows_fault;
    // A rows check that throws counts as a fault, with its message as the reason.
    try {
        rows_fault = rows(f, n);
    } catch (const std::exception& e) {
        rows_fault = e.what();
    }
    switch (claim) {
    case Claim::Readable:
        if (!rows_fault.empty()) return "the rows of the " + appends + " do not read: " + rows_fault;
        if (const std::string fault = whole_read(f); !fault.empty()) return "the file does not read whole: " + fault;
        return "";
    case Claim::PartlyReadable:
        if (!rows_fault.empty()) return "the rows of the " + appends + " do not read: " + rows_fault;
        // Partly readable holds only when the rows read back and the whole-file walk still fails.
        if (whole_read(f).empty()) return "the file reads whole";
        return "";
    // Rows lost holds only when the rows check reports a fault.
    case Claim::RowsLost: return rows_fault.empty() ? "the rows of the " + appends + " read back" : "";
    case Claim::Unreadable: break;
    }
    return "";
}

}  // namespace kel_test
