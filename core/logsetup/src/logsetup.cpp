/*
 * Sets up logging from scratch; set_log_only adds a level filter on top of set_log.
 */
#include "kel/logsetup.hpp"

#include <memory>

namespace kel {

void set_log(int level) {
    logging::reset();
    logging::basic_config(level);
}

void set_log_only(int level) {
    set_log(level);
    logging::getLogger().add_filter(std::make_shared<MyFilter>(level));
}

}  // namespace kel
