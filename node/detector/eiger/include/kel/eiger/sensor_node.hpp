#pragma once
// frame_feed's node: the Eiger detector's CBOR stream turned into scan
// messages, one per detector message, sent to the first output; start and end
// messages mirrored; at a series end the series' files downloaded and the
// series reported before the stop goes on.
#include <string>

#include "kel/eiger/series_node.hpp"

namespace kel::eiger {

class SensorNode : public SeriesNode {
public:
    SensorNode(std::string ip, std::int64_t port, std::string name, std::int64_t batch,
               const std::vector<Address>& outputs, const std::vector<Address>& outputs_ioc);

    Value handle_message(Value message, std::string& kind) override;

protected:
    // The frame as one CBOR item, tags resolved.
    Value read_frame(const Buffer& frame) const override;

private:
    Value start(Value scan, const Value& message);
};

}  // namespace kel::eiger
