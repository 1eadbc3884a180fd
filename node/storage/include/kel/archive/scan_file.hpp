#pragma once
// The scan file set: one File per configured storage file, built at every
// scan start from the scan's start record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/archive/computer_center.hpp"
#include "kel/archive/filters.hpp"
#include "kel/depotline/hdf5.hpp"
#include "kel/value.hpp"

namespace kel::archive {

// One storage file of a scan. The fields are public: the stop hook receives
// every one of them under its name (see fields()).
class File {
public:
    // `conf`: a storage file entry (filename, directorypath, time_suffix,
    // optionally init, and the scan-type sections). Throws LayoutError when it
    // lacks what the scan needs.
    explicit File(Value conf, std::string scan_type = "ladder");

    // New folder and name; the path is rebuilt from them (with a new time suffix when switched on).
    void set_dir_name(const std::string& dir, const std::string& name);
    // New scan type, and the routing tables of its section.
    void set_scan_type(const std::string& type);
    void setFS(std::shared_ptr<depotline::File> file) { fs = std::move(file); }
    // The initial-metadata record read from `init` afresh, without the
    // top-level keys that name a dataset of the routing tables; null without `init`.
    Value get_initmetadata_to_dict() const;
    // Writes that record into the file at `filepath` (nothing without `init`).
    void write_initmetadata_to_h5file() const;
    // Every field under its name: conf, filename, directorypath, filepath,
    // time_suffix, init, scan_type, filters (the four tables under their
    // names) and, once set, fs (the path of the writer's file).
    Value fields() const;

    Value conf;
    // The name given (the entry's or the pair's); once the file is open, the
    // name really written, relative to directorypath.
    std::string filename;
    std::string directorypath;
    std::string filepath;
    Value time_suffix;
    Value init;
    std::string scan_type;
    Filters filters;
    std::shared_ptr<depotline::File> fs;
    // The position of the filelist_dir_name pair that named the file, when one did.
    std::optional<std::size_t> pair_index;
};

// The storage node's scan start step that builds the scan's file set from its
// start record `task`: one File per entry of `files` (storage.files, a record)
// in order, with the scan type of the record ("ladder" when it has none); the
// record's filelist_dir_name pairs [folder, name] rename the files by
// position; `filelist_dir_name` takes the record's value (null when absent);
// the computing centre forgets the previous scan (new_scan) and gets the
// folder (of the last pair), the names of the pairs and each one's own folder,
// CTType, identify and the metadata record.
// An entry without a section for the scan type is passed over for this scan
// (logged at WARNING), and so is its pair.
// Input outside the limits (no storage.files record, an entry or pair that is
// malformed, more pairs than files) throws LayoutError; `filelist` is then
// empty and the computing centre unchanged.
void panel_ctl_start_process(const Value& task, const Value& files, std::vector<File>& filelist,
                             Value& filelist_dir_name, ComputerCenter& computerCenter);

// Once the writer has opened the scan's files, every report carries the name
// really written (an existing file makes the writer take the next free name,
// and a time suffix is part of the name), relative to the file's own folder
// and with any sub-folder of the name ("sub/n<time>.h5"): each file's
// filepath and filename, the name of its pair in `filelist_dir_name` (what
// get_current_filelist answers), and the computing centre's file names and
// their folders (the scan metadata record).
void report_written_names(std::vector<File>& filelist, Value& filelist_dir_name, ComputerCenter& computerCenter);

}  // namespace kel::archive
