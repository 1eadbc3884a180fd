/*
 * Reads the settings tree into one parser object per section. Each constructor pulls fixed key
 * paths through conf_get as it runs. KelSpool supplies fallbacks for absent keys. frame_count and
 * DepotlineParser validate their values, and errors come out as SettingsError messages that begin
 * with the settings file path.
 */
#include "kel/settings/snapshots.hpp"

#include "kel/nested.hpp"
#include "kel/settings/conf_file.hpp"
#include "kel/settings/errors.hpp"

namespace kel {
namespace {

// An explicit null and a missing key both yield the fallback.
Value or_default(Value v, Value fallback) { return v.is_null() ? fallback : v; }

// detector.scan.count as an integer, converted as a write over an integer
// is: integers stay, booleans give 1 and 0, reals are cut toward zero, texts
// must spell a decimal integer.
Value frame_count(const Value& v) {
    // This prefix is used only for the missing-key message; conversion errors carry their own
    // text.
    const std::string where = conf_path_default() + ": detector.scan.count";
    if (v.is_null()) throw SettingsError(where + " is missing; it must hold the frame count of a scan");
    try {
        // The value is converted as a write over an integer node holding 0, and the result is read
        // back as an integer.
        return yaml::build_like(*yaml::Node::integer(0), v, "detector.scan.count")->as_int();
    } catch (const yaml::Error& e) {
        // The yaml::Error is rethrown as SettingsError with the file path in front.
        throw SettingsError(conf_path_default() + ": " + e.what());
    }
}

}  // namespace

DetectorParser::DetectorParser() {
    ip = conf_get({"detector", "ip"});
    port = conf_get({"detector", "port"});
    scan = conf_get({"detector", "scan"});
    count = frame_count(conf_get({"detector", "scan", "count"}));
    batch = conf_get({"detector", "scan", "batch"});
    junk_frame_check = conf_get({"detector", "scan", "junk_frame_check"});
    files = conf_get({"detector", "scan", "files"});
}

GUIParser::GUIParser() {
    ip = conf_get({"gui", "ip"});
    port = conf_get({"gui", "port"});
}

DepotlineParser::DepotlineParser(const Value& value) {
    // A null depotline leaves ip and port default-constructed.
    if (value.is_null()) return;
    if (!value.is_text() || value.as_text().find(':') == std::string::npos)
        throw SettingsError("storage.depotline must be a text of the form address:port, not " + repr(value));
    const std::string& t = value.as_text();
    auto first = t.find(':');
    auto second = t.find(':', first + 1);
    ip = t.substr(0, first);
    // The port is only the part between the first and second colon, so "host:6379" gives ip
    // "host", port "6379", and "host:1:2" gives port "1".
    port = t.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

StorageParser::StorageParser() {
    enable = conf_get({"storage", "enable"});
    // The count value is wrapped in a one-element list.
    count = List{conf_get({"storage", "count"})};
    ip = conf_get({"storage", "ip"});
    port = conf_get({"storage", "port"});
    files = conf_get({"storage", "files"});
    clients = conf_get({"storage", "clients"});
    // Only the file1 entry's postprocess_codepath is read.
    postprocess_codepath = conf_get({"storage", "files", "file1", "postprocess_codepath"});
    Value line = conf_get({"storage", "depotline"});
    try {
        depotline = DepotlineParser(line);
    } catch (const SettingsError& e) {
        throw SettingsError(conf_path_default() + ": " + e.what());
    }
}

DataSetParser::DataSetParser(const Value& subconf) {
    datasetname = getFromDict(subconf, {"datasetname"});
    shape = getFromDict(subconf, {"shape"});
    dtype = getFromDict(subconf, {"dtype"});
}

// Rebuilds the three fields read by the constructor into a map under their original keys.
Value DataSetParser::getDict() const { return Map{{"datasetname", datasetname}, {"shape", shape}, {"dtype", dtype}}; }

ComputerCenterParser::ComputerCenterParser() {
    ip = conf_get({"computerCenter", "ip"});
    port = conf_get({"computerCenter", "port"});
    enable = conf_get({"computerCenter", "enable"});
    topic = conf_get({"computerCenter", "topic"});
    mod = conf_get({"computerCenter", "mod"});
}

FunctionParser::FunctionParser() { dirpath = conf_get({"function"}); }

Recast3dParser::Recast3dParser() {
    shaft = conf_get({"recast3d", "shaft"});
    skip = conf_get({"recast3d", "skip"});
    row = conf_get({"recast3d", "row"});
}

KelSpool::KelSpool() {
    // Each buffer setting falls back to a fixed default when absent or null, for example port 6379
    // and db 0.
    ip = or_default(conf_get({"buffer", "ip"}), "localhost");
    port = or_default(conf_get({"buffer", "port"}), 6379);
    db = or_default(conf_get({"buffer", "db"}), 0);
    spoolNodeIP = or_default(conf_get({"buffer", "spoolNode", "ip"}), "localhost");
    spoolNodePort = or_default(conf_get({"buffer", "spoolNode", "port"}), 6378);
    connectTimeoutMs = or_default(conf_get({"buffer", "connectTimeoutMs"}), 2000);
    commandTimeoutMs = or_default(conf_get({"buffer", "commandTimeoutMs"}), 10000);
}

}  // namespace kel
