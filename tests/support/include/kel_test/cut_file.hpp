#pragma once
// A scan's file cut under its writer at chosen moments, and whether a file
// reads back whole: what the writers' tests of a cut mid-scan share.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kel/h5/file.hpp"
#include "kel/value.hpp"

namespace kel_test {

// Frames of 1.2 MB (640 x 960 uint16), a detector's size.
constexpr std::size_t kCutFrameRows = 640, kCutFrameColumns = 960;

// Frame i of a scan: every pixel holds i.
inline kel::Value cut_frame(int i) {
    return kel::NdArray::from(std::vector<std::uint16_t>(kCutFrameRows * kCutFrameColumns, static_cast<std::uint16_t>(i)),
                              {kCutFrameRows, kCutFrameColumns});
}

// A cut, the collect after which it comes (once that collect is seen
// written), and whether the file then grows back to its size at the cut, as
// when the writer's library writes past the cut before anyone looks: the
// file is as long as before, with zeros where the cut took what was written.
struct CutMoment {
    std::string name;
    std::function<std::uintmax_t(std::uintmax_t size)> cut_to;
    int after;
    bool grown_back;
    // The start of what the writer says of the file ("the file was cut to").
    std::string told() const { return grown_back ? "the file does not read back whole after its close (" : "the file was cut to "; }
};

// Cuts to 0 bytes, to 4096 bytes and to half the file, each left so and
// grown back, each after every collect of `frames`, the last one right
// before the stop.
inline std::vector<CutMoment> cut_moments(int frames) {
    const std::vector<std::pair<std::string, std::function<std::uintmax_t(std::uintmax_t)>>> cuts = {
        {"to 0 bytes", [](std::uintmax_t) { return 0; }},
        {"to 4096 bytes", [](std::uintmax_t) { return 4096; }},
        {"to half its size", [](std::uintmax_t size) { return size / 2; }},
    };
    std::vector<CutMoment> moments;
    for (const auto& [name, to] : cuts)
        for (const bool grown_back : {false, true})
            for (int after = 1; after <= frames; ++after)
                moments.push_back({"cut " + name + (grown_back ? " and grown back" : "") + " after collect " +
                                       std::to_string(after),
                                   to, after, grown_back});
    return moments;
}

inline void cut(const std::string& path, const CutMoment& moment) {
    const std::uintmax_t size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, moment.cut_to(size));
    if (moment.grown_back) std::filesystem::resize_file(path, size);
}

// What keeps `dataset` of `file` from holding `count` frames, frame i all i;
// empty when it holds them.
inline std::string frames_differ(const std::string& file, const std::string& dataset, int count) {
    try {
        kel::h5::File f(file, kel::h5::Mode::ReadOnly);
        const kel::NdArray frames = kel::h5::read(f.id(), dataset).as_array();
        if (frames.shape().at(0) != static_cast<std::size_t>(count))
            return std::to_string(frames.shape().at(0)) + " frames, not " + std::to_string(count);
        const auto pixels = frames.to_vector<std::uint16_t>();
        const std::size_t per_frame = kCutFrameRows * kCutFrameColumns;
        for (std::size_t p = 0; p < pixels.size(); ++p)
            if (pixels[p] != p / per_frame) return "frame " + std::to_string(p / per_frame) + " differs";
        return "";
    } catch (const std::exception& e) {
        return std::string("unreadable: ") + e.what();
    }
}

}  // namespace kel_test
