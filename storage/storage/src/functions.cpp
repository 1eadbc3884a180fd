/*
 * Helpers of the storage engine. They write scalar start values found in a message, find a dataset
 * that was already created by its name, and build a dataset description record. They also turn a
 * message value into the array form that is appended to a dataset. appended_entry wraps
 * appended_array, so a value with no array form passes through unchanged.
 */
#include "kel/storage/functions.hpp"

#include "console.hpp"
#include "kel/h5/value_form.hpp"
#include "kel/maptools.hpp"

namespace kel {

using storage_detail::say;

void store_params_scalar(H5File& fobj, const Value& key2datasets, const Map& message) {
    if (!key2datasets.is_map()) throw TypeError(std::string("a dataset section must be a record, not a ") + key2datasets.kind_name());
    for (const auto& [key, description] : key2datasets.as_map()) {
        // A null result counts as not found, so a key held with a null value is reported the same
        // way.
        const Value& value = dict_finditem(message, key);
        const std::string not_found = "scalar key: " + key + " not found in collection parameters, please see kel_settings.yaml";
        try {
            if (value.is_null()) {
                say(not_found);
            } else {
                // A description with no datasetname, or a value the file refuses, lands in the
                // catch; it is printed with the not-found line, and the loop goes on.
                fobj.create_dataset_scalar(description.at("datasetname").as_text(), value);
            }
        } catch (const std::exception& e) {
            say(e.what());
            say(not_found);
        }
    }
}

std::shared_ptr<H5Dataset> dsetHadCreated(const std::string& datasetname, const DatasetMap& key2datasets) {
    for (const auto& [key, dataset] : key2datasets)
        if (dataset->datasetname() == datasetname) return dataset;
    return nullptr;
}

Value dataset_process_dict(const Value& datasetname, const Value& shape, const Value& dtype) {
    (void)shape.size();  // must have a length
    Map d;
    d.set("datasetname", datasetname);
    d.set("shape", shape);
    d.set("dtype", dtype);
    return Value(std::move(d));
}

Value appended_array(const Value& value) {
    switch (value.kind()) {
    case Value::Kind::Array: {
        const NdArray& a = value.as_array();
        if (a.ndim() > 0) return value;
        // A zero-axis array becomes a one-element array over the same buffer.
        return Value(NdArray(a.dtype(), {1}, a.buffer()));
    }
    case Value::Kind::WideInt:
        // Negative wide integers break out of the switch to the TypeError.
        if (value.as_wide_int().negative()) break;
        return Value(h5::array_of_list(List{value}));
    case Value::Kind::Int:
    case Value::Kind::Real:
    case Value::Kind::Bool: return Value(h5::array_of_list(List{value}));
    case Value::Kind::Text:
    case Value::Kind::Null: return Value(List{value});
    case Value::Kind::List: {
        // An empty list does not count as a list of texts and goes to array_of_list.
        bool texts = !value.as_list().empty();
        for (const Value& e : value.as_list()) texts = texts && e.is_text();
        if (texts) return value;
        return Value(h5::array_of_list(value.as_list()));
    }
    case Value::Kind::Map:
    case Value::Kind::Bytes:
    case Value::Kind::Tagged:
    case Value::Kind::GenericArray: break;
    }
    throw TypeError(std::string("a ") + value.kind_name() + " value cannot be stored as an array");
}

Value appended_entry(const Value& value) {
    try {
        return appended_array(value);
    } catch (const TypeError&) {
    } catch (const h5::Error&) {  // a list of no array form: mixed, ragged, integers beyond both ranges
    }
    return value;  // the dataset refuses it with a fill row, so the rows stay aligned
}

}  // namespace kel
