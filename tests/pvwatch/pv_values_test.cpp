// What pvWatchNode sends as `camonitorValue` for each kind of process
// variable: the value the server delivers with the update, unchanged (a
// waveform as many elements as it holds now), and texts always as UTF-8.
// pvWatchNode runs as a process against ca_ioc_sim, one node per variable.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kel/fabric/socket_types.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/utf8.hpp"
#include "kel/value.hpp"
#include "kel_test/ca_ioc.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"

namespace kel {
inline void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace kel

namespace {

using namespace std::chrono_literals;
using kel::Map;
using kel::NdArray;
using kel::Value;

template <typename T> Value array(std::vector<T> values) {
    const std::size_t n = values.size();
    return Value(NdArray::from(values, {n}));
}
Value chars(const std::string& text) { return array(std::vector<std::uint8_t>(text.begin(), text.end())); }

// One process variable: how the server holds it, the value it holds when the
// node subscribes and the one posted next, and what the node sends for each.
struct Row {
    const char* name;
    const char* type;  // ca_ioc_sim's TYPE
    std::string initial, posted;
    Value first, second;
    const char* dbr;  // the time-stamped type the subscription asks for
};

// A pvWatchNode watching one variable, with one output.
struct Watcher {
    Watcher(const Row& row, const kel_test::CaIoc& ioc) {
        process = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin("pvWatchNode"),
            std::vector<std::string>{"-n", std::string("w_") + row.name, "-pv", row.name, "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-o", "127.0.0.1:" + std::to_string(sink.port())},
            ioc.client_env());
        sender = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", Value(port));
    }
    kel_test::RouterSink sink;
    int port = kel_test::free_port();
    std::unique_ptr<kel_test::ChildProcess> process;
    std::unique_ptr<kel::Worker> sender;
};

}  // namespace

TEST(PvWatchNodeValues, UpdatesArriveAsTheServerHoldsThemAndTextsAsUtf8) {
    const std::string latin1 = "b\xe9ta", utf8 = "b\xc3\xa9ta";
    const std::vector<Row> rows = {
        {"v:latin1", "string", latin1, "d\xe9j\xe0 vu", Value(utf8), Value("d\xc3\xa9j\xc3\xa0 vu"), "14"},
        {"v:utf8", "string", utf8, "plain", Value(utf8), Value("plain"), "14"},
        // Texts the server cuts at 39 bytes (its 40-byte buffer): a UTF-8
        // character cut short is dropped, the rest stays UTF-8; a text that is
        // invalid before its end is Latin-1, its last byte included.
        {"v:cut", "string", "Temp\xc3\xa9rature de consigne du cryostat: \xc3\xa9lev\xc3\xa9" "e",
         "Temp\xe9rature de consigne du cryostat: \xe9lev\xe9" "e", Value("Temp\xc3\xa9rature de consigne du cryostat: "),
         Value("Temp\xc3\xa9rature de consigne du cryostat: \xc3\xa9l"), "14"},
        {"v:cut4", "string", std::string(37, 'a') + "\xf0\x9f\x98\x80", std::string(35, 'b') + "\xf0\x9f\x98\x80",
         Value(std::string(37, 'a')), Value(std::string(35, 'b') + "\xf0\x9f\x98\x80"), "14"},
        {"v:double", "double", "10", "2.5", Value(10.0), Value(2.5), "20"},
        {"v:fixed", "array", "1,2,3.5", "4,5,6", array<double>({1, 2, 3.5}), array<double>({4, 5, 6}), "20"},
        {"v:wave", "array[10]", "7,8,9", "1,2,3,4,5,6,7,8,9,10", array<double>({7, 8, 9}),
         array<double>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "20"},
        {"v:wave1", "array[10]", "7,8,9", "5", array<double>({7, 8, 9}), array<double>({5}), "20"},
        {"v:longs", "long[10]", "7,8,9", "-4", array<std::int32_t>({7, 8, 9}), array<std::int32_t>({-4}), "19"},
        {"v:chars", "char[60]", "b", "hello", chars("b"), chars("hello"), "18"},
    };
    std::vector<std::vector<std::string>> pvs;
    for (const Row& r : rows) pvs.push_back({r.name, r.type, r.initial});
    kel_test::CaIoc ioc(pvs);

    std::vector<std::unique_ptr<Watcher>> watchers;
    for (const Row& r : rows) watchers.push_back(std::make_unique<Watcher>(r, ioc));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(watchers[i]->process->wait_for_output("name: ", 20s)) << watchers[i]->process->err();
        watchers[i]->sender->send_dumps(Map{{"type", "detector_scan_start"}, {"scan_id", 3}, {"scan_type", "sweep"},
                                            {"frame_count_start", 0}, {"frame_count", 2}});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(ioc.wait_for(std::string("request EVENT_ADD ") + r.name + " ")) << ioc.log();
        // The subscription asks for the elements the value holds at each update (count 0).
        EXPECT_NE(ioc.log().find(std::string("request EVENT_ADD ") + r.name + " type=" + r.dbr + " count=0 "),
                  std::string::npos)
            << ioc.log();
        auto head = watchers[i]->sink.take(2);
        ASSERT_EQ(head.size(), 2u) << watchers[i]->process->err();
        EXPECT_EQ(head[1].at("camonitorValue"), r.first);
        ioc.post(r.name, r.posted);
        auto tail = watchers[i]->sink.take(2);
        ASSERT_EQ(tail.size(), 2u) << watchers[i]->process->err();
        EXPECT_EQ(tail[0].at("camonitorValue"), r.second);
        EXPECT_EQ(tail[1].at("type"), Value("detector_scan_stop"));
        EXPECT_EQ(tail[1].at("camonitorValue"), r.second);
        for (const Value& v : {head[1].at("camonitorValue"), tail[0].at("camonitorValue")}) {
            if (v.is_text()) {
                EXPECT_TRUE(kel::is_valid_utf8(v.as_text())) << kel::repr(v);
            }
        }
    }
}
