#pragma once
// RAII ownership of HDF5 identifiers, and the error type of the HDF5 layer.
#include <hdf5.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace kel::h5 {

// An HDF5 call failed; the message names the file, object or key involved.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A call that failed because the system refused a read or write of the file
// (a full disk, a quota, an I/O error): `reason` is the system's text of it
// ("No space left on device"), which the message ends with.
struct IoError : Error {
    IoError(const std::string& what, std::string reason) : Error(what + ": " + reason), reason(std::move(reason)) {}
    std::string reason;
};

// Turns off HDF5's own error printing (errors reach callers as kel::h5::Error).
void quiet_errors();

// The system's text for the failure of the HDF5 call that failed last in this
// thread ("No space left on device"), taken from HDF5's error stack; empty
// when the failure was none of the system's.
std::string system_reason();
// Throws IoError(what, reason) when the system refused the failed call,
// Error(what) otherwise.
[[noreturn]] void fail(const std::string& what);

// Throws (fail) when an HDF5 call returned a negative value.
inline hid_t check(hid_t id, const std::string& what) {
    if (id < 0) fail(what);
    return id;
}
inline herr_t check_status(herr_t status, const std::string& what) {
    if (status < 0) fail(what);
    return status;
}

// One owned identifier, closed with the right H5?close when the handle goes.
class Handle {
public:
    Handle() = default;
    // Takes ownership; throws Error(what) when id is invalid.
    Handle(hid_t id, const std::string& what) : id_(check(id, what)) {}
    Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    hid_t id() const { return id_; }
    operator hid_t() const { return id_; }
    bool valid() const { return id_ >= 0; }
    // Closes now; a failing close (a file that cannot be flushed) throws.
    void close();
    void reset() noexcept;
    // Gives the identifier up without closing it.
    hid_t release() { return std::exchange(id_, H5I_INVALID_HID); }

private:
    hid_t id_ = H5I_INVALID_HID;
};

}  // namespace kel::h5
