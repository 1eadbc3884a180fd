/*
 * Writes a nested record into an HDF5 location: one dataset per entry and one group per nested
 * record, recursing with the joined path as the new base. write_entry picks the stored form. Byte
 * strings become "|u1" arrays, lists with a dataset form go to write_value, and other lists become
 * a JSON text scalar. A failing entry is logged and skipped, except h5::IoError, which ends the
 * whole write.
 */
#include "record_writer.hpp"

#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/value_form.hpp"
#include "rows.hpp"

namespace kel::depotline {

std::string join_path(const std::string& base, const std::string& name) {
    // An empty base returns name untouched, leading slashes included.
    if (base.empty()) return name;
    // Leading slashes of name are dropped so that exactly one '/' joins: base "/a/" and name "//b"
    // give "/a/b".
    std::size_t skip = 0;
    while (skip < name.size() && name[skip] == '/') ++skip;
    return (base.ends_with('/') ? base : base + "/") + name.substr(skip);
}

namespace {

// Lists of texts, and lists that form arrays, have a dataset of their own.
bool has_dataset_form(const List& list) {
    // An empty list does not count as a list of texts, so array_of_list decides it.
    bool texts = !list.empty();
    for (const Value& e : list) texts = texts && e.is_text();
    if (texts) return true;
    try {
        // Called only to test whether it throws; the array is discarded.
        h5::array_of_list(list);
        return true;
    } catch (const h5::Error&) {
        return false;
    }
}

void write_entry(hid_t loc, const std::string& path, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Bytes:
        h5::write_array(loc, path, NdArray("|u1", {v.as_bytes().size()}, v.as_bytes().buf));
        return;
    case Value::Kind::List:
        if (!has_dataset_form(v.as_list())) {
            // Ragged or mixed lists are kept as their JSON text; one refused
            // leaves the fill value (the empty text) in its place.
            std::string text;
            try {
                text = json_text_of(v);
            } catch (const Error& e) {
                // The fill scalar is written before throwing, so the path exists and holds the
                // empty text.
                h5::write_scalar(loc, path, Value(""));
                throw Error("dataset '" + path + "' (str ()): " + e.what() + "; the dataset holds the fill value (the empty text)");
            }
            h5::write_scalar(loc, path, Value(text));
            return;
        }
        h5::write_value(loc, path, v);
        return;
    default: h5::write_value(loc, path, v);
    }
}

}  // namespace

void write_record(hid_t loc, const std::string& base, const Map& record, logging::Logger& log,
                  const std::string& filepath) {
    for (const auto& [key, value] : record) {
        const std::string path = join_path(base, key);
        try {
            // A null entry writes nothing, not even an empty dataset.
            if (value.is_null()) {
                log.debug("'" + filepath + "': '" + path + "' is null; nothing written");
                continue;
            }
            if (value.is_map()) {
                // A nested record may merge into an existing group, but never replace a dataset at
                // that path.
                if (h5::exists(loc, path) && !h5::is_group(loc, path)) {
                    throw h5::Error("'" + path + "' is a dataset already; the record is not written there");
                }
                h5::require_group(loc, path);
                write_record(loc, path, value.as_map(), log, filepath);
                continue;
            }
            // An existing path is never overwritten.
            if (h5::exists(loc, path)) throw h5::Error("'" + path + "' exists already and is kept as it is");
            write_entry(loc, path, value);
        } catch (const h5::IoError&) {
            throw;  // the file takes no more: the caller stops writing it
        } catch (const std::exception& e) {
            // Every other failure caught here is logged, and the loop goes on with the next key.
            log.error("'" + filepath + "': " + e.what());
        }
    }
}

}  // namespace kel::depotline
