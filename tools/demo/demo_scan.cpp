// demo_scan: the parts of the demo scan that scripts/demo.sh drives.
//
//   demo_scan ports    --count N
//       prints N free TCP ports of 127.0.0.1, one a line
//   demo_scan gui      --address IP:PORT --scan-id N --folder DIR --file NAME
//       sends the GUI's gui_scan_start to the storage node and checks that it is answered with itself
//   demo_scan detector --address IP:PORT --kind {image,position} --frames N --scan-id N
//       one simulated detector: detector_scan_start, N collects (a 512x512 uint16
//       image under "eiger", or a scalar position under "position"), detector_scan_stop;
//       then waits for the merger's "stream end ack"
//   demo_scan list     --file PATH
//       prints every dataset of an HDF5 file with its element type and shape
//   demo_scan kafka    --bootstrap HOST:PORT --topic NAME
//       prints the first record of partition 0 of the topic (waits for it)
//
// Exit status 0 on success, 1 when a peer does not answer or answers wrongly,
// 2 for a refused command line.
#include <hdf5.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>

#include "kel/fabric.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel/json.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/ports.hpp"

namespace {

constexpr long kReplyTimeoutMs = 15000;
constexpr std::size_t kImageSide = 512;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Splits at the last colon, so only the text after it is the port. A port that is no number makes
// std::stoi throw, and main reports that with status 1.
std::pair<std::string, int> address_of(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw Failure("address '" + text + "' is not IP:PORT");
    return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

std::unique_ptr<kel::Worker> dealer_to(const std::string& address) {
    auto [ip, port] = address_of(address);
    auto w = std::make_unique<kel::Worker>(kel::DEALER, ip, port);
    // Bounds at 2000 ms how long closing this socket waits for messages still queued.
    w->setsockopt(ZMQ_LINGER, 2000);
    return w;
}

// Waits at most kReplyTimeoutMs for input before decoding. A silent peer becomes a Failure that
// names `what` and the wait in whole seconds, 15.
kel::Value answer_of(kel::Worker& w, const std::string& what) {
    if (!w.poll_in(kReplyTimeoutMs)) throw Failure(what + ": no answer within " + std::to_string(kReplyTimeoutMs / 1000) + " s");
    return w.recv_loads();
}

int ports(const kel::Arguments& a) {
    // With --count 0, nothing is printed.
    for (std::int64_t i = 0; i < a.integer("count"); ++i) std::cout << kel_test::free_port() << "\n";
    return 0;
}

// Sends gui_scan_start to the storage node and waits for the answer. The storage node must echo
// the command back.
int gui(const kel::Arguments& a) {
    kel::Value command = kel::Map{
        {"type", "gui_scan_start"},
        {"scan_id", a.integer("scan_id")},
        {"scan_type", "step"},
        {"filelist_dir_name", kel::List{kel::List{a.text("folder"), a.text("file")}}},
        {"metadata_generator",
         kel::Map{{"proposal_information", kel::Map{{"beamtimeId", "demo-beamtime"}, {"title", "kel demo"}}},
                  {"sample_information", kel::Map{{"samplename", "demo sample"}, {"temperature_K", 295.0}}}}},
    };
    auto storage = dealer_to(a.text("address"));
    storage->send_dumps(command);
    kel::Value answer = answer_of(*storage, "gui_scan_start at " + a.text("address"));
    // Value equality decides, so map entries in another order still match, but any changed or
    // extra entry fails.
    if (!(answer == command)) throw Failure("the storage node answered gui_scan_start with " + kel::repr(answer));
    std::cout << "gui: gui_scan_start answered by the storage node: " << kel::repr(answer) << std::endl;
    return 0;
}

// Each pixel is (x + y + 4·frame) mod 1024. For frame 2 at x = 3, y = 5 that is 16, and every
// value fits uint16.
kel::Value image(std::int64_t frame) {
    std::vector<std::uint16_t> pixels(kImageSide * kImageSide);
    for (std::size_t y = 0; y < kImageSide; ++y)
        for (std::size_t x = 0; x < kImageSide; ++x)
            pixels[y * kImageSide + x] = static_cast<std::uint16_t>((x + y + 4 * frame) % 1024);
    return kel::NdArray::from(pixels, {kImageSide, kImageSide});
}

// Sends a start, `frames` collects and a stop to the merger without waiting between them, then
// needs exactly kStreamEndAck as the one answer.
int detector(const kel::Arguments& a) {
    const std::string kind = a.text("kind");
    const std::int64_t frames = a.integer("frames");
    auto merger = dealer_to(a.text("address"));
    auto message = [&](const char* type) {
        return kel::Value(kel::Map{{"type", type}, {"scan_id", a.integer("scan_id")}, {"scan_type", "step"}});
    };
    kel::Value start = message("detector_scan_start");
    // The start's extra key is "detector_image" or "detector_position", after the kind given.
    start["detector_" + kind] = kind == "image" ? "simulated 512x512 camera" : "simulated motor";
    merger->send_dumps(start);
    for (std::int64_t i = 0; i < frames; ++i) {
        kel::Value collect = message("detector_scan_collect");
        if (kind == "image") collect["eiger"] = image(i);
        else collect["position"] = 0.25 * static_cast<double>(i);
        merger->send_dumps(collect);
    }
    merger->send_dumps(message("detector_scan_stop"));
    kel::Value ack = answer_of(*merger, "detector " + kind + ": stream end ack");
    if (!(ack == kel::Value(kel::kStreamEndAck))) throw Failure("detector " + kind + ": the merger answered " + kel::repr(ack));
    std::cout << "detector " << kind << ": start, " << frames << " collects and stop sent; \"" << ack.as_text()
              << "\" received" << std::endl;
    return 0;
}

// A string dataset is shown as "text" and any other dataset by the dtype of its HDF5 type.
std::string type_text(hid_t file, const std::string& path) {
    kel::h5::Handle dataset(H5Dopen2(file, path.c_str(), H5P_DEFAULT), "opening '" + path + "'");
    kel::h5::Handle type(H5Dget_type(dataset), "reading the type of '" + path + "'");
    if (H5Tget_class(type) == H5T_STRING) return "text";
    return kel::h5::dtype_of_type(type);
}

// Walks groups depth first, printing each dataset with its full path. At the root the path is
// "/name", not "//name". Members that are neither groups nor datasets are skipped.
void list_group(hid_t file, const std::string& group) {
    for (const kel::h5::Member& m : kel::h5::members(file, group)) {
        const std::string path = (group == "/" ? "" : group) + "/" + m.name;
        if (m.kind == kel::h5::ObjectKind::Group) {
            list_group(file, path);
        } else if (m.kind == kel::h5::ObjectKind::Dataset) {
            std::string shape = "(";
            const auto dims = kel::h5::shape_of(file, path);
            for (std::size_t i = 0; i < dims.size(); ++i) shape += (i ? ", " : "") + std::to_string(dims[i]);
            // A one-dimensional shape gets a trailing comma, as in (40,), and a dataset with no
            // dimensions prints ().
            if (dims.size() == 1) shape += ",";
            std::printf("  %-36s %-5s %s\n", path.c_str(), type_text(file, path).c_str(), (shape + ")").c_str());
        }
    }
}

int list(const kel::Arguments& a) {
    kel::h5::File f(a.text("file"), kel::h5::Mode::ReadOnly);
    list_group(f.id(), "/");
    // printf output is buffered apart from std::cout, so it is flushed before returning.
    std::fflush(stdout);
    return 0;
}

int kafka(const kel::Arguments& a) {
    // Waits up to 30 seconds for one record, then prints the first one received.
    auto values = kel_test::consume(a.text("bootstrap"), a.text("topic"), 1, std::chrono::seconds(30));
    std::cout << values.front() << std::endl;
    return 0;
}

// Pairs a function that registers an action's options with the function that runs it. main calls
// options on a fresh parser, then runs the action with the parsed arguments.
struct Action {
    std::function<void(kel::ArgumentParser&)> options;
    std::function<int(const kel::Arguments&)> run;
};

// The table is built on the first call and reused. The address and scan_id helpers are copied into
// the lambdas that use them.
const std::map<std::string, Action>& actions() {
    auto address = [](kel::ArgumentParser& p) { p.add_argument({"--address"}).required().help("IP:PORT to send to"); };
    auto scan_id = [](kel::ArgumentParser& p) { p.add_argument({"--scan-id"}).integer().default_value(1).help("scan_id"); };
    static const std::map<std::string, Action> table = {
        {"ports", {[](kel::ArgumentParser& p) { p.add_argument({"--count"}).integer().default_value(1); }, ports}},
        {"gui",
         {[=](kel::ArgumentParser& p) {
              address(p);
              scan_id(p);
              p.add_argument({"--folder"}).required().help("folder of the scan file");
              p.add_argument({"--file"}).required().help("name of the scan file");
          },
          gui}},
        {"detector",
         {[=](kel::ArgumentParser& p) {
              address(p);
              scan_id(p);
              p.add_argument({"--kind"}).choices({"image", "position"}).required();
              // Without --frames, a detector sends 40 collects.
              p.add_argument({"--frames"}).integer().default_value(40);
          },
          detector}},
        {"list", {[](kel::ArgumentParser& p) { p.add_argument({"--file"}).required(); }, list}},
        {"kafka",
         {[](kel::ArgumentParser& p) {
              p.add_argument({"--bootstrap"}).required();
              p.add_argument({"--topic"}).required();
          },
          kafka}},
    };
    return table;
}

}  // namespace

// An action missing from the table prints the usage with every action name and exits with 2.
int main(int argc, char** argv) {
    kel::keep_large_blocks();
    std::string names;
    for (const auto& [name, action] : actions()) names += " " + name;
    if (argc < 2 || !actions().contains(argv[1])) {
        std::cerr << "usage: demo_scan ACTION [OPTIONS]\nactions:" << names << std::endl;
        return 2;
    }
    const std::string name = argv[1];
    try {
        kel::ArgumentParser parser("demo_scan " + name);
        actions().at(name).options(parser);
        // Only the arguments after the action name go to that action's parser.
        return actions().at(name).run(parser.parse_args(std::vector<std::string>(argv + 2, argv + argc)));
    } catch (const kel::ProcessExit& e) {
        // ProcessExit carries the exit status chosen by the parser, which becomes the program's
        // status.
        return e.status;
    } catch (const std::exception& e) {
        // Any other failure, a Failure included, ends with status 1 after printing its message.
        std::cerr << "demo_scan " << name << ": " << e.what() << std::endl;
        return 1;
    }
}
