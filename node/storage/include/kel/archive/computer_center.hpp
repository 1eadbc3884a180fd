#pragma once
// The computing centre: the scan metadata record that the storage node sends
// to Kafka at the end of every scan, and the image metadata message.
#include <chrono>
#include <memory>
#include <string>

#include "kel/kafka_send.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/value.hpp"

namespace kel::archive {

// One per storage node process. The node fills it while a scan runs and calls
// send2tarel at the end of every scan. The fields are public: the stop hook
// receives the object and may change any of them.
class ComputerCenter {
public:
    // `conf`: a record with the computerCenter snapshot's ip, port, enable,
    // topic and mod. `timeout` bounds each send (see kafka::Delivery;
    // KEL_KAFKA_TIMEOUT_MS by default).
    explicit ComputerCenter(const Value& conf, std::chrono::milliseconds timeout = kafka::delivery_timeout());
    // From the computerCenter snapshot itself.
    explicit ComputerCenter(const ComputerCenterParser& conf,
                            std::chrono::milliseconds timeout = kafka::delivery_timeout());

    // Takes the sample and beamtime values out of a metadata record; null changes nothing.
    void set_metadata(const Value& metadata);
    void set_filedir(Value filedir) { filepath_dir = std::move(filedir); }
    void set_filenamelist(Value filenamelist) { filename_list = std::move(filenamelist); }
    void set_filedirlist(Value filedirlist) { filedir_list = std::move(filedirlist); }
    void set_scan_id(Value id) { scan_id = std::move(id); }
    void set_CTType(Value type) { CTType = std::move(type); }
    void set_identify(Value id) { identify = std::move(id); }
    // Forgets what the previous scan gave (metadata, folders, file names, scan
    // identifier, CTType, identify, endTime), so that a scan whose start record
    // lacks them is not reported with the previous scan's values. startTime,
    // which the node sets before the file set is built, is kept.
    void new_scan();

    // The twelve-member scan metadata record as it stands. fileList names
    // every file under its own folder: folder "/" name, by position.
    Value record() const;
    // When `enable` equals true: prints and sends the record to `topic`,
    // partition 0. A record that is refused or not delivered throws
    // kafka::Error (and is logged); it is never reported as sent.
    void send2tarel();
    // The same without waiting for the delivery: prints the record as it
    // stands now and hands it to a producer of its own; returns the delivery
    // for the caller to follow (kafka::Delivery::done), or null when `enable`
    // is not true. The object may be changed for the next scan meanwhile.
    std::unique_ptr<kafka::Delivery> begin_send2tarel();

    // Settings, copied at construction.
    Value enable;
    Value ip;
    std::string port;  // the configured port in its text form
    Value topic;
    Value mod;
    std::chrono::milliseconds timeout;
    // Per-scan fields.
    Value metadata_generator;
    Value proposal_information;
    Value sample_information;
    Value beamtimeId = "None";
    Value sampleName = "None";
    Value filepath_dir;
    // The scan's files: each name of filename_list lies in the folder at the
    // same position of filedir_list (a name without one, or whose folder is
    // no text, in filepath_dir). A name may hold sub-folders ("sub/n.h5").
    Value filename_list = List{};
    Value filedir_list = List{};
    Value scan_id;
    Value identify;
    Value CTType;
    Value startTime;
    Value endTime;
};

// Where send2posk sends the image metadata message: settings with these defaults.
struct PoskTarget {
    std::string brokers = "127.0.0.1:9092,127.0.0.1:9093,127.0.0.1:9094";
    std::string topic = "Fenwy1";
    std::chrono::milliseconds timeout = kafka::delivery_timeout();
};

// Sends the seven-member image metadata message {tag "scan_stop", identify,
// image_key, filepath, datasetpath, beamtimeID "", index null} to partition 0
// of the target's topic. Throws kafka::Error when it is refused or not delivered.
void send2posk(const Value& identify, const Value& CTType, const Value& filepath, const Value& datasetpath,
               const PoskTarget& target = {});

// The bare names of all files in the folder tree under `filepath_dir`, each
// folder's own files before those of its sub-folders, in the order the file
// system lists them; symbolic links to folders are not followed. A folder that
// is missing or cannot be read adds nothing.
List get_filename_in_dir(const std::string& filepath_dir);

}  // namespace kel::archive
