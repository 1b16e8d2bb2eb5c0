#pragma once
// The framed bytes of a 1080 x 2400 High-profile H.264 stream at 8 Mbit/s, made by the test
// suite's generator (ffmpeg) at run time: what the benchmarks feed the video paths.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runtime/child.hpp"

namespace quorvel::bench {

inline std::string generated_stream(int frames, int slices, int fps) {
    rt::ChildSpec gen;
    gen.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    gen.args = {std::string(QUORVEL_TEST_FAKES) + "/h264_stream.py", "--out",
                std::string(QUORVEL_BUILD_DIR) + "/test-streams", "--frames", std::to_string(frames),
                "--slices", std::to_string(slices), "--fps", std::to_string(fps), "--bitrate", "8000000"};
    auto out = rt::run_blocking(gen);
    if (!out || !out->status.success()) throw std::runtime_error("stream generation failed");
    std::string path;
    std::istringstream(out->out) >> path;
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

}  // namespace quorvel::bench
