/*
 * Describes each storage file of a scan: its folder, name and full path (optionally with a time
 * suffix), its initial-metadata file and the Filters for the scan type. panel_ctl_start_process
 * builds the scan's File list from the task and settings and primes the ComputerCenter.
 * report_written_names later copies back the paths that the opened writers actually use. The
 * writer `fs` is attached elsewhere; fields() and report_written_names read it only when it is
 * set.
 */
#include "kel/archive/scan_file.hpp"

#include "kel/doctools.hpp"
#include "kel/maptools.hpp"
#include "kel/pathtools.hpp"
#include "kel/settings/switches.hpp"
#include "node_log.hpp"

namespace kel::archive {

namespace {

const std::string& text_of(const Value& entry, const char* key) {
    const Value& v = entry.get(key);
    if (!v.is_text()) throw LayoutError(std::string("the storage file entry needs a '") + key + "' text, not " + repr(v));
    return v.as_text();
}

const Value& section_of(const Value& conf, const std::string& scan_type) {
    if (!conf.contains(scan_type)) throw LayoutError("the storage file entry has no section for scan type '" + scan_type + "'");
    return conf.at(scan_type);
}

}  // namespace

// filepath is built from directorypath and filters from scan_type, so these members must be
// initialised before those that use them.
File::File(Value entry, std::string type)
    : conf(std::move(entry)),
      filename(text_of(conf, "filename")),
      directorypath(text_of(conf, "directorypath")),
      filepath(directorypath + "/" + filename),
      time_suffix(conf.get("time_suffix")),
      init(conf.get("init")),
      scan_type(std::move(type)),
      filters(section_of(conf, scan_type)) {
    // The key must exist, but any value is allowed; only a true value adds the time suffix, here
    // and again in set_dir_name.
    if (!conf.contains("time_suffix")) throw LayoutError("the storage file entry needs a 'time_suffix'");
    if (equals_true(time_suffix)) filepath = filepath_addtime(filepath);
}

void File::set_dir_name(const std::string& dir, const std::string& name) {
    directorypath = dir;
    filepath = directorypath + "/" + name;
    filename = name;
    if (equals_true(time_suffix)) filepath = filepath_addtime(filepath);
}

// The new Filters is built before scan_type is assigned, so a missing section throws and leaves
// both unchanged.
void File::set_scan_type(const std::string& type) {
    filters = Filters(section_of(conf, type));
    scan_type = type;
}

// Returns null when init is null. Otherwise the loaded JSON object loses every key that is a
// dataset name of these filters, so those datasets are written by the filters and not by the
// initial metadata.
Value File::get_initmetadata_to_dict() const {
    if (init.is_null()) return Value();
    if (!init.is_text()) throw LayoutError("init must name a JSON file, not " + repr(init));
    Value metadata = json_load(init.as_text());
    if (!metadata.is_map()) throw LayoutError("the initial-metadata file '" + init.as_text() + "' must hold one JSON object");
    std::vector<std::string> names;
    for (const Value& name : filters.getAllDatasetNames()) names.push_back(name.as_text());
    dict_remove_key(metadata, names);
    return metadata;
}

void File::write_initmetadata_to_h5file() const {
    Value metadata = get_initmetadata_to_dict();
    if (metadata.is_null()) return;
    write_dict_to_hdf5(metadata.as_map(), filepath);
}

// A snapshot of the file as a record, which the stop hook receives; the writer appears only as its
// path.
Value File::fields() const {
    Map f;
    f.set("conf", conf);
    f.set("filename", filename);
    f.set("directorypath", directorypath);
    f.set("filepath", filepath);
    f.set("time_suffix", time_suffix);
    f.set("init", init);
    f.set("scan_type", scan_type);
    f.set("filters", Map{{"filter_start", filters.filter_start.conf_filter()},
                         {"filter_collect", filters.filter_collect.conf_filter()},
                         {"filter_collect_split", filters.filter_collect_split.conf_filter()},
                         {"filter_stop", filters.filter_stop.conf_filter()}});
    if (fs) f.set("fs", fs->filepath());
    return Value(std::move(f));
}

void panel_ctl_start_process(const Value& task, const Value& files, std::vector<File>& filelist,
                             Value& filelist_dir_name, ComputerCenter& computerCenter) {
    // This clear happens before any check, so a refused task still leaves the list empty.
    filelist.clear();  // the previous scan's files are dropped in every case
    // A task without scan_type is treated as "ladder".
    const Value& type = task.contains("scan_type") ? task.at("scan_type") : Value("ladder");
    if (!type.is_text()) throw LayoutError("scan_type must be a text, not " + repr(type));
    if (!files.is_map()) throw LayoutError("storage.files must be a record, not " + repr(files));

    // One File per entry that has a section for the scan type, with the entry's position.
    std::vector<std::pair<std::size_t, File>> built;
    std::size_t position = 0;
    for (const auto& [key, entry] : files.as_map()) {
        const std::size_t at = position++;
        // Only record entries that lack the section are skipped; any other entry goes on to File,
        // which throws for it.
        if (entry.is_map() && !entry.contains(type.as_text())) {
            node_log().warning("storage.files." + key + " has no section for scan type '" + type.as_text() +
                               "': it is not written in this scan");
            continue;
        }
        try {
            built.emplace_back(at, File(entry, type.as_text()));
        } catch (const LayoutError& e) {
            // The key is added to the message so the faulty storage.files entry can be found.
            throw LayoutError("storage.files." + key + ": " + e.what());
        }
    }

    const Value& pairs = task.get("filelist_dir_name");
    if (!pairs.is_null()) {
        if (!pairs.is_list()) throw LayoutError("filelist_dir_name must be a list of [folder, name] pairs, not " + repr(pairs));
        // Pairs match storage.files entries by position, counting skipped entries. With files
        // {a,b,c} and b skipped, a takes pair 0, c takes pair 2 and pair 1 is unused. A file past
        // the last pair keeps its configured name and is not reported.
        if (pairs.size() > files.size()) {
            throw LayoutError("filelist_dir_name holds " + std::to_string(pairs.size()) + " pairs for " +
                              std::to_string(files.size()) + " storage files");
        }
        for (const Value& pair : pairs.as_list()) {
            if (!pair.is_list() || pair.size() < 2 || !pair.at(0).is_text() || !pair.at(1).is_text()) {
                throw LayoutError("a filelist_dir_name pair must hold a folder and a file name text, not " + repr(pair));
            }
        }
    }

    // Everything checked: the file set and the computing centre change together.
    filelist_dir_name = pairs;
    List names, folders;
    // new_scan runs before the setters below, since it would clear what they set.
    computerCenter.new_scan();
    for (auto& [at, file] : built) {
        if (pairs.is_null() || at >= pairs.size()) continue;
        const Value& pair = pairs.at(at);
        file.set_dir_name(pair.at(0).as_text(), pair.at(1).as_text());
        file.pair_index = at;
        computerCenter.set_filedir(pair.at(0));
        folders.push_back(pair.at(0));
        names.push_back(pair.at(1));
    }
    for (auto& [at, file] : built) filelist.push_back(std::move(file));
    computerCenter.set_filenamelist(std::move(names));
    computerCenter.set_filedirlist(std::move(folders));
    computerCenter.set_CTType(task.get("CTType"));
    computerCenter.set_identify(task.get("identify"));
    // Metadata is applied only when the task holds some, after new_scan reset it to null.
    if (!task.get("metadata_generator").is_null()) computerCenter.set_metadata(task.get("metadata_generator"));
}

// For each file with a writer, takes the writer's real path and derives its name in the folder.
// Files tied to a pair write that name back into filelist_dir_name and are listed to the computing
// centre in file order. When filelist_dir_name is not a list, the centre's lists stay as they
// were.
void report_written_names(std::vector<File>& filelist, Value& filelist_dir_name, ComputerCenter& computerCenter) {
    List names, folders;
    for (File& f : filelist) {
        if (f.fs) {
            f.filepath = f.fs->filepath();
            f.filename = name_in_folder(f.filepath, f.directorypath);
        }
        if (!f.pair_index || !filelist_dir_name.is_list()) continue;
        filelist_dir_name.as_list().at(*f.pair_index).as_list().at(1) = f.filename;
        names.emplace_back(f.filename);
        folders.emplace_back(f.directorypath);
    }
    if (!filelist_dir_name.is_list()) return;
    computerCenter.set_filenamelist(std::move(names));
    computerCenter.set_filedirlist(std::move(folders));
}

}  // namespace kel::archive
