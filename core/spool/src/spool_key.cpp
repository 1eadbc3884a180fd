#include <string>

#include "kel/spool.hpp"

namespace kel {

std::string spool_key(const Value& id) {
    auto refuse = [&](const std::string& why) -> std::string {
        throw SpoolError("", "", "scan id " + repr(id), "refused before sending: " + why);
    };
    std::string key;
    if (id.is_text()) key = id.as_text();
    else if (id.is_int()) key = std::to_string(id.as_int());
    else if (id.is_wide_int()) key = id.as_wide_int().decimal();
    else if (id.is_bytes()) key = std::string(id.as_bytes().view());
    else return refuse(std::string("a scan id is a text, an integer or bytes, not a ") + id.kind_name());
    if (key == kSpoolIdList) return refuse("the name of the list of scan ids");
    if (key == kSpoolUnstored) return refuse("the name of the hash of records not stored");
    if (key == kSpoolOrigin) return refuse("the name of the hash of scan origins");
    if (key == kSpoolCut) return refuse("the name of the hash of cut scans");
    return key;
}

}  // namespace kel
