// A user code file for the processing-option tests: one processing function
// held in a std::function, and one name that is not a function.
#include <functional>

#include "kel/plugin.hpp"
#include "kel/value.hpp"

KEL_EXPORT(wrapped, std::function<void(kel::Value&)>([](kel::Value& r) { r["wrapped"] = true; }))
KEL_EXPORT(not_a_function, 7)
