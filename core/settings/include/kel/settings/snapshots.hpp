#pragma once
// Section snapshots: each class copies the values of one section of the
// configuration file into public fields when it is constructed (one file read
// per value) and never looks at the file again. A field holds the value as the
// file gives it (null when missing or null) unless its class says otherwise.
#include "kel/value.hpp"

namespace kel {

// Section `detector`. Construction fails (SettingsError) when
// `detector.scan.count` is missing, null or no integer (texts must spell a
// decimal integer; reals are cut toward zero, booleans give 1 and 0).
class DetectorParser {
public:
    DetectorParser();
    Value ip = "";
    Value port = 0;
    Value type = "";  // never read from the file
    Value count = 0;
    Value files = List{};
    Value scan;
    Value batch;
    Value junk_frame_check;
};

// Section `gui`: the GUI command node's address.
class GUIParser {
public:
    GUIParser();
    Value ip = "";
    Value port = 0;
};

// A depot line address "host:port": `ip` and `port` as texts (the first two
// pieces between colons); both null for a null value. Any other value that is
// not a text with a colon throws SettingsError.
class DepotlineParser {
public:
    explicit DepotlineParser(const Value& value);
    Value ip;
    Value port;
};

// Section `storage`: the storage node's address and the file layout.
class StorageParser {
public:
    StorageParser();
    Value enable;
    Value count;  // a list of one element: the value of storage.count
    Value ip;
    Value port;
    Value files;  // map from file-entry name to file entry
    Value clients;
    Value postprocess_codepath;  // storage.files.file1.postprocess_codepath
    DepotlineParser depotline{Value{}};

    // Sets the first extent of `shape` of every dataset description under the
    // `key2dataset` of every entry of every file entry to `count`, in this
    // snapshot only. An entry that cannot take it prints two lines to standard
    // output (what failed, then the report line) and the walk goes on; `files`
    // or a file entry that is not a map throws SettingsError.
    void setCount(const Value& count);
    const Value& getEnable() const { return enable; }
};

// One dataset description (a map): its `datasetname`, `shape` and `dtype`.
class DataSetParser {
public:
    explicit DataSetParser(const Value& subconf);
    Value datasetname;
    Value shape;
    Value dtype;
    // {datasetname, shape, dtype} in this order.
    Value getDict() const;
};

// Section `computerCenter`: the computing centre's Kafka settings.
class ComputerCenterParser {
public:
    ComputerCenterParser();
    Value ip;
    Value port;
    Value enable;
    Value topic;
    Value mod;
};

// Top-level key `function`: the folder of the user hook files.
class FunctionParser {
public:
    FunctionParser();
    Value dirpath;
};

// Section `recast3d`.
class Recast3dParser {
public:
    Recast3dParser();
    Value shaft;
    Value skip;
    Value row;
};

// Section `buffer`: the scan buffer's Redis server and buffer node, with
// defaults for missing or null values.
class KelSpool {
public:
    KelSpool();
    Value ip;             // default "localhost"
    Value port;           // default 6379
    Value db;             // default 0
    Value spoolNodeIP;    // default "localhost"
    Value spoolNodePort;  // default 6378
    // Bounds on the waits of the Redis client, in milliseconds.
    Value connectTimeoutMs;  // buffer.connectTimeoutMs, default 2000
    Value commandTimeoutMs;  // buffer.commandTimeoutMs, default 10000
};

}  // namespace kel
