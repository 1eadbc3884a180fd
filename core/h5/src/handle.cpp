#include "kel/h5/handle.hpp"

namespace kel::h5 {

void quiet_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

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
    default: return H5Idec_ref(id);
    }
}
}  // namespace

void Handle::close() {
    if (id_ < 0) return;
    hid_t id = std::exchange(id_, H5I_INVALID_HID);
    if (close_id(id) < 0) throw Error("closing an HDF5 object failed");
}

void Handle::reset() noexcept {
    if (id_ < 0) return;
    close_id(std::exchange(id_, H5I_INVALID_HID));
}

}  // namespace kel::h5
