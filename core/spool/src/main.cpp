// kel_spool: the scan store on its own. Prints "hello", points the store at
// the Redis server on 127.0.0.1:6379, database 0, and reads two stored scans,
// one of them again with its length, and the list of scan ids, printing
// none of it. Exit status 1, with the reason on standard error, when a read
// fails (the server is down, a key holds no list, a record does not decode).
#include <iostream>

#include "kel/env_setting.hpp"
#include "kel/spool.hpp"

int main() {
    try {
        kel::check_env_settings();
        kel::kel_spool_context();  // the client of the settings, as every process starts with
        std::cout << "hello" << std::endl;
        kel::kel_spool_init("127.0.0.1", 6379, 0);
        kel::kel_spool_get_all("RUN0000004770");
        kel::kel_spool_get_all("RUN0000004740");
        kel::kel_spool_get("RUN0000004740");
        kel::kel_spool_id_len("RUN0000004740");
        kel::kel_spool_keys();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kel_spool: " << e.what() << std::endl;
        return 1;
    }
}
