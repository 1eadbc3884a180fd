/*
 * Turns a scan id into the name of its list and packs record sizes. Text, integer, wide-integer
 * and bytes ids become their text, other kinds are refused, and so is any name the store keeps for
 * its own hashes, the id list or the sizes strings. Each scan's sizes sit back to back in one
 * string, as fixed-width little-endian entries.
 */
#include <string>

#include "kel/spool.hpp"

namespace kel {

std::string spool_key(const Value& id) {
    // It always throws; the string return type only lets each branch write `return refuse(...)`.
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
    // Checking the prefix keeps a scan's list from sharing a name with any scan's sizes string.
    if (key.starts_with(kSpoolSizesPrefix)) return refuse(std::string("a name beginning with ") + kSpoolSizesPrefix +
                                                          ", the names of the scans' record sizes");
    return key;
}

std::string spool_sizes_key(const std::string& key) { return kSpoolSizesPrefix + key; }

std::string spool_size_entry(std::size_t bytes) {
    // A size at or above kSpoolSizeUnknown is stored as that value, so the entry never wraps
    // around.
    const std::uint32_t size = bytes >= kSpoolSizeUnknown ? kSpoolSizeUnknown : static_cast<std::uint32_t>(bytes);
    std::string entry(kSpoolSizeBytes, '\0');
    // Byte i holds bits 8i to 8i+7: a size of 258 begins 0x02, 0x01 and the rest are zero.
    for (std::size_t i = 0; i < kSpoolSizeBytes; ++i) entry[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return entry;
}

// Entry i is read from bytes i*kSpoolSizeBytes onward, so `entries` must hold at least
// (i+1)*kSpoolSizeBytes bytes.
std::uint32_t spool_size_of(std::string_view entries, std::size_t i) {
    std::uint32_t size = 0;
    for (std::size_t b = 0; b < kSpoolSizeBytes; ++b)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(entries[i * kSpoolSizeBytes + b])) << (8 * b);
    return size;
}

}  // namespace kel
