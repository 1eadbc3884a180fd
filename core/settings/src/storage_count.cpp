// StorageParser::setCount: the frame count of a scan into the dataset shapes.
#include <iostream>
#include <stdexcept>

#include "kel/settings/conf_file.hpp"
#include "kel/settings/errors.hpp"
#include "kel/settings/snapshots.hpp"

namespace kel {
namespace {

// A local type, so the catch below handles only the per-entry failures raised here and lets every
// other exception propagate.
struct EntryFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// Sets the first shape dimension of every key2dataset description under storage.files to frames,
// so [100, 512, 512] with frames 200 becomes [200, 512, 512]. A files value or file entry that is
// not a map throws SettingsError. A malformed entry is reported and skipped.
void StorageParser::setCount(const Value& frames) {
    if (!files.is_map())
        throw SettingsError(conf_path_default() + ": storage.files must be a map of file entries, not " + repr(files));
    std::string dataset_key;  // the last dataset key reached in this call
    for (auto& [file_key, file_entry] : files.as_map()) {
        if (!file_entry.is_map())
            throw SettingsError(conf_path_default() + ": storage.files." + file_key + " must be a map, not " +
                                repr(file_entry));
        for (auto& [entry_key, entry] : file_entry.as_map()) {
            const std::string where = "storage.files." + file_key + "." + entry_key;
            try {
                if (!entry.is_map()) throw EntryFailure(where + " is not a map, so it has no key2dataset");
                Value* table = entry.as_map().find("key2dataset");
                if (!table) throw EntryFailure(where + " has no key2dataset");
                if (!table->is_map()) throw EntryFailure(where + ".key2dataset is not a map");
                for (auto& [key, description] : table->as_map()) {
                    dataset_key = key;
                    const std::string at = where + ".key2dataset." + key;
                    if (!description.is_map()) throw EntryFailure(at + " is not a map");
                    Value* shape = description.as_map().find("shape");
                    if (!shape) throw EntryFailure(at + " has no shape");
                    if (!shape->is_list() || shape->as_list().empty())
                        throw EntryFailure(at + ".shape is not a list with a first element");
                    shape->as_list()[0] = frames;
                }
            } catch (const EntryFailure& e) {
                // The entry's remaining datasets are skipped, shapes already set before the
                // failure stay changed, and the loop moves on to the next entry.
                std::cout << e.what() << "\n"
                          << "key" << " " << entry_key << " " << " or " << " " << "key:" << " " << dataset_key << " "
                          << " error in collection parameters, please see kel_settings.yaml" << std::endl;
            }
        }
    }
}

}  // namespace kel
