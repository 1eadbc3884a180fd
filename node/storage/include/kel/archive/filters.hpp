#pragma once
// Routing filters: which message key goes into which dataset, per scan phase.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kel/value.hpp"

namespace kel::archive {

// A routing layout outside its limits (a section without start, collect or
// stop records, a description without a datasetname text, a split entry
// without splitSize, ...). Raised when the tables are built.
struct LayoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One routing table: message key -> dataset description.
class Filter {
public:
    explicit Filter(Value conf_filter = Map{});

    const Value& conf_filter() const { return conf_filter_; }
    // The message keys, in table order.
    List keys() const;
    // The `datasetname` of every entry, in table order.
    List getAllDatasetNames() const;
    // The dataset descriptions themselves, in table order.
    List getAllDatasetInfos() const;
    // [datasetname, splitSize] of every entry whose `split` is present and not null.
    List getAllSplitDatasetInfos() const;
    // The routed record of a message: dataset name -> value, in table order.
    // A key is looked up at any depth (a null counts as missing); a missing key
    // gives the description's `default` (or -1) when its `miss` is "hold", else
    // nothing; the names of the datasets that got a default are added to `held`.
    Value filter(const Value& task, std::vector<std::string>* held = nullptr) const;
    // The message key of the first entry whose dataset is `datasetname` or
    // holds it (a record routed to a dataset grows member datasets below it); "" for none.
    std::string key_of(const std::string& datasetname) const;

private:
    Value conf_filter_;
};

// The four routing tables of one scan-type section.
class Filters {
public:
    // `conf_filters`: a scan-type section with `start`, `collect` and `stop` records.
    explicit Filters(const Value& conf_filters);

    // Divides a collect table: entries whose `split` equals true go to the
    // second (split) table, the others to the first (plain) table.
    static std::pair<Value, Value> collect_split(const Value& collect);
    // The keys, names and split pairs of the four tables, concatenated in the
    // order start, collect, collect split, stop.
    List keys() const;
    List getAllDatasetNames() const;
    List getAllSplitDatasetInfos() const;

    Filter filter_start;
    Filter filter_collect;
    Filter filter_collect_split;
    Filter filter_stop;
};

}  // namespace kel::archive
