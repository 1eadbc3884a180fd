/*
 * Serves a StorageSnapshot from a JSON Value held in memory, so a StorageData can be built from a
 * string without a settings file; setCount edits that Value in place.
 */
#pragma once
// A storage snapshot held in memory, for driving storage objects in tests.
#include <memory>

#include "kel/json.hpp"
#include "kel/storage.hpp"

namespace kel_test {

class MemorySnapshot : public kel::StorageSnapshot {
public:
    explicit MemorySnapshot(kel::Value section) : section_(std::move(section)) {}
    kel::Value getEnable() const override { return section_.get("enable"); }
    kel::Value postprocess_codepath() const override {
        return section_.get("files").get("file1").get("postprocess_codepath");
    }
    // With no "files" key a reference to the null member missing_ is returned.
    kel::Value& files() override { return section_.contains("files") ? section_.at("files") : missing_; }
    // Sets shape[0] to count in every key2dataset entry of every section of every file.
    void setCount(const kel::Value& count) override {
        for (auto& [name, entry] : files().as_map())
            for (auto& [key, section] : entry.as_map())
                if (section.is_map() && section.contains("key2dataset"))
                    for (auto& [k, d] : section.at("key2dataset").as_map()) d.at("shape").at(0) = count;
    }

private:
    kel::Value section_;
    kel::Value missing_;
};

inline std::unique_ptr<kel::StorageData> storage_from_json(const std::string& json) {
    return std::make_unique<kel::StorageData>(std::make_unique<MemorySnapshot>(kel::loads_json(json)));
}

}  // namespace kel_test
