/*
 * Implements the configuration file functions on the YAML document model. load parses a file into
 * a Document, or an empty map when the file is absent. conf_get and conf_load walk it by key path
 * and turn the node into a record. conf_set and kel_settings_set change the document in memory and
 * then hand the whole written text to settings_io::replace_file. Every document error is rethrown
 * as SettingsError prefixed with the file path, and the file is replaced only after the in-memory
 * changes succeed.
 */
#include "kel/settings/conf_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "file_io.hpp"
#include "kel/files/home_directory.hpp"
#include "kel/nested.hpp"
#include "kel/settings/errors.hpp"

namespace kel {
namespace {

using settings_io::Access;

// The file's document; an empty map when the file does not exist.
yaml::Document load(const std::string& path, Access access) {
    auto text = settings_io::read_text(path, access);
    if (!text) return yaml::Document(yaml::Node::map());
    try {
        return yaml::read_document(*text);
    } catch (const yaml::Error& e) {
        throw SettingsError(path + ": " + e.what());
    }
}

// "a/b/c.yaml" gives "a/b", "/c.yaml" gives "/", and a bare "c.yaml" gives an empty folder.
std::string folder_of(const std::string& file) {
    auto slash = file.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : file.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether a loaded document counts as empty: nothing, null, false, zero, or an
// empty text, map or list.
bool empty_document(const yaml::NodePtr& root) {
    // Used by kel_settings_set to replace the old root with a fresh map, so a file holding only
    // "0", "false" or "[]" is treated like a missing one.
    if (!root) return true;
    switch (root->kind()) {
        case yaml::Kind::Null: return true;
        case yaml::Kind::Bool: return !root->as_bool();
        case yaml::Kind::Int: return root->as_int() == 0;
        case yaml::Kind::Float: return root->as_real() == 0;
        case yaml::Kind::Text: return root->text().empty();
        case yaml::Kind::Map: return root->entries().empty();
        case yaml::Kind::Seq: return root->items().empty();
    }
    return false;
}

}  // namespace

const std::string& home() {
    // If home_directory throws, the static stays uninitialized, so the next call tries again
    // instead of keeping the failure.
    static const std::string h = [] {
        try {
            return home_directory();
        } catch (const std::runtime_error& e) {
            throw SettingsError(e.what());
        }
    }();
    return h;
}

const std::string& conf_path_default() {
    static const std::string p = home() + "/.kel/kel_settings.yaml";
    return p;
}

Value conf_get(const KeyPath& key) {
    const auto& path = conf_path_default();
    auto doc = load(path, Access::Read);
    try {
        // An empty key path gives an empty where-text; otherwise the dotted path names the place
        // in conversion messages.
        return yaml::to_value(getFromDict(doc.root, key), key.empty() ? "" : key_path_text(key));
    } catch (const yaml::Error& e) {
        throw SettingsError(path + ": " + e.what());
    }
}

Value conf_load() { return conf_get({}); }

void conf_set(const KeyPath& key, const Value& value) {
    const auto& path = conf_path_default();
    auto doc = load(path, Access::ReadWrite);
    try {
        setToDict(doc.root, key, value);
    } catch (const yaml::Error& e) {
        throw SettingsError(path + ": " + e.what());
    }
    // The folder is made only after setToDict succeeded, so a refused write leaves the disk
    // untouched.
    creat_file(path);
    settings_io::replace_file(path, yaml::write_document(doc, yaml::Layout::standard()));
}

void creat_file(const std::string& filename) {
    auto folder = folder_of(filename);
    if (!folder.empty() && exists(folder)) return;
    settings_io::make_folders(folder);
}

void kel_settings_set(const std::string& file_path, const Value& d) {
    const auto layout = yaml::Layout::quotes_kept();
    if (file_path.empty()) throw std::invalid_argument("文件路径不能为空");
    if (!d.is_map()) throw SettingsError(file_path + ": the values to merge must be a map, not " + repr(d));
    yaml::Document doc;
    bool fresh = !exists(file_path);
    if (fresh) {
        auto folder = folder_of(file_path);
        if (!folder.empty()) settings_io::make_folders(folder);
    } else {
        doc = load(file_path, Access::Read);
    }
    try {
        if (fresh || empty_document(doc.root)) doc.root = yaml::Node::map();
        if (doc.root->is_map()) {
            for (const auto& [k, v] : d.as_map()) {
                auto node = yaml::from_value(v);
                auto pos = doc.root->find_own(Value(k));
                // An existing own key keeps its key node and comments, and only its value node is
                // swapped. A key present only through a merge key is not found by find_own, so it
                // is added as a new own entry.
                if (pos >= 0) doc.root->entries()[static_cast<std::size_t>(pos)].value = node;
                else doc.root->add(yaml::key_node(Value(k)), node);
            }
        }
    } catch (const yaml::Error& e) {
        // A value that cannot be converted throws after earlier keys were applied in memory.
        // Nothing reaches the file, because the throw comes before replace_file.
        throw SettingsError(file_path + ": " + e.what());
    }
    settings_io::replace_file(file_path, yaml::write_document(doc, layout));
}

}  // namespace kel
