#pragma once
// The local API server's output: each of its two pipes read until it closes, every chunk
// decoded to UTF-8, every non-blank line logged and, with a handle, sent as "server-log".
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "host_interface.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace quorvel::server {

// One output line of the server, as sent with "server-log".
struct LogEntry {
    std::string timestamp;  // UTC, "%H:%M:%S"
    std::string level;      // the stream: "stdout" or "stderr"
    std::string message;

    Json to_json() const;
};

// Decodes one chunk of server output: UTF-8, a BOM'd UTF-8/UTF-16 chunk, else GBK; the
// lossy UTF-8 form when the chosen decoding fails.
std::string decode_output_chunk(std::string_view bytes);
// The record level of a standard-error line, by the keywords it contains.
log::Level stderr_line_level(std::string_view line);

enum class OutputStream { Stdout, Stderr };

// Reads one of the server's pipes until it closes, logging every non-blank line and, with a
// handle, emitting "server-log". Ends by itself; nobody waits for it.
rt::awaitable<void> read_server_output(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe,
                                       OutputStream which, AppHandle app);

}  // namespace quorvel::server
