// The local API server's output pipe, read by the real reader task: any bytes must come out
// as valid UTF-8 lines, decoded 1024 bytes at a time, blank lines dropped, each line both
// logged and emitted with any password in a URL masked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_host.hpp"
#include "fuzz_support.hpp"
#include "server/output_reader.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

using namespace quorvel;

namespace {

// Unicode White_Space, the set a trim removes.
bool white(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// `line` is valid UTF-8 (the decoder's output).
bool blank(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        const auto b = static_cast<unsigned char>(line[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        if (!white(cp)) return false;
        i += n;
    }
    return true;
}

std::vector<std::string> expected_lines(std::string_view bytes) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
        const std::string text = server::decode_output_chunk(bytes.substr(at, 1024));
        FUZZ_CHECK(text::is_valid_utf8(text));
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!blank(line)) out.push_back(url::mask_userinfo(line));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    auto host = std::make_shared<MemoryHost>();
    auto& sink = fuzz::records();
    sink.clear();
    // An input that fits the pipe is all there before the first read, so the reads split it
    // into the same 1024-byte chunks every run.
    auto feed = fuzz::feed_pipe(std::string(bytes));
    rt::block_on(server::read_server_output(feed.read_end, server::OutputStream::Stderr, host));
    if (feed.writer.joinable()) feed.writer.join();

    std::vector<std::string> lines;
    for (const auto& e : host->events()) {
        FUZZ_CHECK(e.name == "server-log");
        FUZZ_CHECK(e.payload.size() == 3 && e.payload.at("level") == "stderr");
        const std::string message = e.payload.at("message").get<std::string>();
        FUZZ_CHECK(text::is_valid_utf8(message) && message.find('\n') == std::string::npos);
        lines.push_back(message);
    }
    std::size_t logged = 0;
    for (const auto& r : sink.records())
        if (r.message.rfind("[Python STDERR] ", 0) == 0) ++logged;
    FUZZ_CHECK(logged == lines.size(), "records and events differ");
    if (bytes.size() <= fuzz::kWriteAheadLimit) FUZZ_CHECK(lines == expected_lines(bytes), "lines differ");
    return 0;
}
