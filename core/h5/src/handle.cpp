/*
 * Connects HDF5's error stack and identifiers to C++ errors. quiet_errors stops the library
 * printing errors on its own. fail reads the current stack for the system text a file driver left
 * there: it throws IoError when it finds that text and Error otherwise. A Handle closes its
 * identifier with the close call that matches its type.
 */
#include "kel/h5/handle.hpp"

namespace kel::h5 {

void quiet_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

namespace {
// The file drivers put the system's text in their messages as "error message = '<text>'".
herr_t find_system_text(unsigned, const H5E_error2_t* error, void* found) {
    auto& text = *static_cast<std::string*>(found);
    // Only the first match is kept; later entries leave the found text as it is.
    if (!text.empty() || !error->desc) return 0;
    const std::string desc = error->desc;
    const std::string mark = "error message = '";
    const auto at = desc.find(mark);
    if (at == std::string::npos) return 0;
    const auto end = desc.find('\'', at + mark.size());
    // "write failed, error message = 'No space left on device'" yields "No space left on device";
    // without a closing quote the rest of the description is taken.
    text = desc.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    return 0;
}
}  // namespace

std::string system_reason() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_system_text, &text);
    return text;
}

void fail(const std::string& what) {
    std::string reason = system_reason();
    if (reason.empty()) throw Error(what);
    throw IoError(what, std::move(reason));
}

namespace {
herr_t close_id(hid_t id) {
    switch (H5Iget_type(id)) {
    case H5I_FILE: return H5Fclose(id);
    case H5I_GROUP: return H5Gclose(id);
    case H5I_DATATYPE: return H5Tclose(id);
    case H5I_DATASPACE: return H5Sclose(id);
    case H5I_DATASET: return H5Dclose(id);
    case H5I_ATTR: return H5Aclose(id);
    case H5I_GENPROP_LST: return H5Pclose(id);
    // Any other kind of identifier is released by dropping one reference.
    default: return H5Idec_ref(id);
    }
}
}  // namespace

void Handle::close() {
    if (id_ < 0) return;
    // The identifier is cleared before closing, so a throw from fail leaves the handle empty and
    // it is never closed twice.
    hid_t id = std::exchange(id_, H5I_INVALID_HID);
    if (close_id(id) < 0) fail("closing an HDF5 object failed");
}

void Handle::reset() noexcept {
    if (id_ < 0) return;
    // The close result is ignored so that reset cannot throw.
    close_id(std::exchange(id_, H5I_INVALID_HID));
}

}  // namespace kel::h5
