#include "merger_io.hpp"

#include <optional>

#include "kel/codec.hpp"
#include "kel/errors.hpp"

namespace kel::detail {

std::vector<std::unique_ptr<Worker>> bind_inputs(const std::vector<InputAddress>& inputs) {
    std::vector<std::unique_ptr<Worker>> made;
    made.reserve(inputs.size());
    for (const InputAddress& in : inputs) made.push_back(std::make_unique<Worker>(ROUTER, in.ip, Value(in.port), false));
    return made;
}

std::vector<std::unique_ptr<Worker>> connect_outputs(const std::vector<OutputTriple>& outputs) {
    std::vector<std::unique_ptr<Worker>> made;
    made.reserve(outputs.size());
    for (const OutputTriple& out : outputs)
        made.push_back(std::make_unique<Worker>(DEALER, out.ip, Value(out.port), true, nullptr, out.filter));
    return made;
}

std::optional<std::pair<Bytes, Bytes>> recv_routed(Worker& input, std::size_t index, logging::Logger& logger,
                                                   const std::string& name) {
    std::vector<Bytes> frames = input.recv_multipart();
    if (frames.size() == 2) return std::make_pair(std::move(frames[0]), std::move(frames[1]));
    logger.error(name + ": channel " + std::to_string(index) + ": message of " + std::to_string(frames.size() - 1) +
                 " payload frames refused; one encoded record per message expected");
    return std::nullopt;
}

bool send_to_outputs(std::vector<std::unique_ptr<Worker>>& outputs, const Value& data, logging::Logger& logger,
                     const std::string& name) {
    std::optional<Buffer> frame;  // encoded once, shared by every output that takes it
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        try {
            if (!outputs[k]->passes(data)) continue;
        } catch (const KeyError&) {
            logger.error(name + ": output " + std::to_string(k) + " cannot filter a record without scan_type: " +
                         repr(data));
            continue;
        } catch (const TypeError& e) {
            logger.error(name + ": output " + std::to_string(k) + " cannot filter " + repr(data) + ": " + e.what());
            continue;
        }
        if (!frame) {
            try {
                frame = encode(data).share();
            } catch (const std::exception& e) {
                logger.error(name + ": merged record of scan " + repr(data.get("scan_id")) +
                             " cannot be encoded, not sent: " + e.what());
                return false;
            }
        }
        try {
            outputs[k]->send_frame(*frame);
        } catch (const std::exception& e) {
            logger.error(name + ": output " + std::to_string(k) + ": send of a record of scan " +
                         repr(data.get("scan_id")) + " failed: " + e.what());
        }
    }
    return true;
}

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace kel::detail
