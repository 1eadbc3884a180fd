/*
 * A Filter wraps one routing table that maps task keys to dataset descriptions; the table is
 * checked when the Filter is built. filter() picks a task's values by key and renames them to
 * their dataset names. Filters builds four Filters from one scan-type section: start, collect
 * split into plain and split tables, and stop. Its list methods concatenate the results in that
 * order.
 */
#include "kel/archive/filters.hpp"

#include "kel/maptools.hpp"
#include "kel/settings/switches.hpp"

namespace kel::archive {

namespace {

const Value& table_of(const Value& section, const char* name) {
    const Value& table = section.get(name);
    if (!table.is_map()) {
        throw LayoutError(std::string("the scan-type section needs a record under '") + name + "', not " + repr(table));
    }
    return table;
}

// Each entry must be a record with a text datasetname. Any non-null split, even false, also needs
// splitSize.
void check_table(const Value& table) {
    if (!table.is_map()) throw LayoutError("a routing table must be a record, not " + repr(table));
    for (const auto& [key, d] : table.as_map()) {
        if (!d.is_map()) throw LayoutError("routing entry '" + key + "': the dataset description must be a record, not " + repr(d));
        if (!d.get("datasetname").is_text()) {
            throw LayoutError("routing entry '" + key + "': the dataset description needs a datasetname text");
        }
        if (!d.get("split").is_null() && !d.contains("splitSize")) {
            throw LayoutError("routing entry '" + key + "': a description with split needs splitSize");
        }
    }
}

void append_all(List& out, List more) {
    for (Value& v : more) out.push_back(std::move(v));
}

}  // namespace

Filter::Filter(Value conf_filter) : conf_filter_(std::move(conf_filter)) { check_table(conf_filter_); }

List Filter::keys() const {
    List out;
    for (const auto& [key, d] : conf_filter_.as_map()) out.emplace_back(key);
    return out;
}

List Filter::getAllDatasetNames() const {
    List out;
    for (const auto& [key, d] : conf_filter_.as_map()) out.push_back(d.at("datasetname"));
    return out;
}

List Filter::getAllDatasetInfos() const {
    List out;
    for (const auto& [key, d] : conf_filter_.as_map()) out.push_back(d);
    return out;
}

List Filter::getAllSplitDatasetInfos() const {
    List out;
    for (const auto& [key, d] : conf_filter_.as_map()) {
        if (!d.get("split").is_null()) out.emplace_back(List{d.at("datasetname"), d.at("splitSize")});
    }
    return out;
}

// Returns the key of the first entry whose datasetname equals the name or is a folder prefix of
// it, or "" when none matches. The name "det/img" matches "det/img" and "det/img/0" but not
// "det/imgx".
std::string Filter::key_of(const std::string& datasetname) const {
    for (const auto& [key, d] : conf_filter_.as_map()) {
        const std::string& name = d.at("datasetname").as_text();
        if (datasetname == name || datasetname.starts_with(name.ends_with('/') ? name : name + "/")) return key;
    }
    return "";
}

// Entries whose key dict_finditem finds are routed under their dataset name and dropped from
// `held`. A missing entry with miss "hold" gets its default, or -1 when it has none, and is
// appended to `held`. Other missing entries are left out.
Value Filter::filter(const Value& task, std::vector<std::string>* held) const {
    Map routed;
    for (const auto& [key, d] : conf_filter_.as_map()) {
        const std::string& name = d.at("datasetname").as_text();
        const Value& found = dict_finditem(task, key);
        if (!found.is_null()) {
            routed.set(name, found);
            // std::erase removes every copy of the name, not just the first.
            if (held) std::erase(*held, name);
        } else if (const Value& miss = d.get("miss"); miss.is_text() && miss.as_text() == "hold") {
            const Value& fallback = d.get("default");
            routed.set(name, fallback.is_null() ? Value(-1) : fallback);
            if (held) held->push_back(name);
        }
    }
    return Value(std::move(routed));
}

// The section must hold records under "start", "collect" and "stop"; otherwise LayoutError is
// thrown.
Filters::Filters(const Value& conf_filters) {
    if (!conf_filters.is_map()) throw LayoutError("a scan-type section must be a record, not " + repr(conf_filters));
    filter_start = Filter(table_of(conf_filters, "start"));
    auto [plain, split] = collect_split(table_of(conf_filters, "collect"));
    filter_collect = Filter(std::move(plain));
    filter_collect_split = Filter(std::move(split));
    filter_stop = Filter(table_of(conf_filters, "stop"));
}

// Only a split that equals true sends an entry to the split table. split false or no split goes to
// the plain table.
std::pair<Value, Value> Filters::collect_split(const Value& collect) {
    if (!collect.is_map()) throw LayoutError("a collect table must be a record, not " + repr(collect));
    Map plain, split;
    for (const auto& [key, d] : collect.as_map()) {
        (equals_true(d.get("split")) ? split : plain).set(key, d);
    }
    return {Value(std::move(plain)), Value(std::move(split))};
}

List Filters::keys() const {
    List out;
    // The order is start, collect, collect_split, stop, and duplicates across the tables are kept.
    for (const Filter* f : {&filter_start, &filter_collect, &filter_collect_split, &filter_stop}) append_all(out, f->keys());
    return out;
}

List Filters::getAllDatasetNames() const {
    List out;
    for (const Filter* f : {&filter_start, &filter_collect, &filter_collect_split, &filter_stop}) {
        append_all(out, f->getAllDatasetNames());
    }
    return out;
}

List Filters::getAllSplitDatasetInfos() const {
    List out;
    for (const Filter* f : {&filter_start, &filter_collect, &filter_collect_split, &filter_stop}) {
        append_all(out, f->getAllSplitDatasetInfos());
    }
    return out;
}

}  // namespace kel::archive
