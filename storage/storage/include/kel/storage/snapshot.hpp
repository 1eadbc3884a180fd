#pragma once
// What a storage object needs of its own snapshot of the configuration section
// `storage`: the values it reads, and the in-memory edits it makes.
#include "kel/value.hpp"

namespace kel {

class StorageSnapshot {
public:
    virtual ~StorageSnapshot() = default;
    // `storage.enable` as configured; null when missing.
    virtual Value getEnable() const = 0;
    // `storage.files.file1.postprocess_codepath`; null when missing.
    virtual Value postprocess_codepath() const = 0;
    // `storage.files`: file key -> storage file entry, in configuration order;
    // null when missing. Edits stay in this snapshot.
    virtual Value& files() = 0;
    // Puts `count` first in the shape of every key2dataset description.
    virtual void setCount(const Value& count) = 0;
};

}  // namespace kel
