#pragma once
// Helpers shared by the fuzz targets: a failing check that libFuzzer records as a crash, a
// record sink for the input under test, and real loopback sockets and pipes to feed readers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "log/log.hpp"
#include "memory_sink.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::fuzz {

[[noreturn]] inline void check_failed(const char* expr, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expr);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

// A property of the code under test; a violation aborts, so the input is kept as a crash.
#define FUZZ_CHECK(cond, ...)                                                                  \
    do {                                                                                       \
        if (!(cond)) ::quorvel::fuzz::check_failed(#cond, __FILE__, __LINE__, std::string(__VA_ARGS__)); \
    } while (0)

// For oracles inside a target: their branches tell the fuzzer nothing about the code under
// test, so they are kept out of its coverage.
#define ORACLE __attribute__((no_sanitize("coverage")))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The records written while one input runs; installed once per process.
inline log::MemorySink& records() {
    static auto sink = [] {
        auto s = std::make_shared<log::MemorySink>();
        log::add_sink(s);
        return s;
    }();
    return *sink;
}

// A connected pair of TCP sockets on 127.0.0.1, both bound to the global runtime. The
// listener lives for the whole run, one connection per input.
struct LoopbackPair {
    boost::asio::ip::tcp::socket reader;
    boost::asio::ip::tcp::socket writer;
};

inline LoopbackPair loopback_pair() {
    namespace asio = boost::asio;
    static asio::ip::tcp::acceptor acceptor = [] {
        asio::ip::tcp::acceptor a(rt::executor(), {asio::ip::address_v4::loopback(), 0});
        return a;
    }();
    // libFuzzer's timer signal can interrupt these blocking calls; a loopback connect that was
    // interrupted completes by itself, which the second attempt reports as "already connected".
    boost::system::error_code ec;
    asio::ip::tcp::socket writer(rt::executor());
    do {
        writer.connect(acceptor.local_endpoint(), ec);
    } while (ec == asio::error::interrupted || ec == asio::error::already_started);
    if (ec && ec != asio::error::already_connected) check_failed("connect", __FILE__, __LINE__, ec.message());
    asio::ip::tcp::socket reader(rt::executor());
    do {
        acceptor.accept(reader, ec);
    } while (ec == asio::error::interrupted);
    if (ec) check_failed("accept", __FILE__, __LINE__, ec.message());
    return {std::move(reader), std::move(writer)};
}

// Inputs up to this size fit the kernel's loopback and pipe buffers, so they are written
// whole before the reader starts (no thread per input, and the same reads every run).
inline constexpr std::size_t kWriteAheadLimit = 60000;

// Sends `bytes` and then the end of the stream. Larger inputs (reproducing a long file) go
// from a thread of their own so that the writer never waits on the reader.
inline std::thread send_and_close(boost::asio::ip::tcp::socket& writer, std::string bytes) {
    auto job = [&writer, bytes = std::move(bytes)] {
        boost::system::error_code ec;
        boost::asio::write(writer, boost::asio::buffer(bytes), ec);
        writer.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    };
    if (bytes.size() > kWriteAheadLimit) return std::thread(std::move(job));
    job();
    return {};
}

// A pipe whose read end is an async stream and whose write end gets `bytes` and is closed.
struct PipeFeed {
    std::shared_ptr<boost::asio::posix::stream_descriptor> read_end;
    std::thread writer;  // only for inputs above kWriteAheadLimit
};

inline PipeFeed feed_pipe(std::string bytes) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    auto read_end = std::make_shared<boost::asio::posix::stream_descriptor>(rt::executor(), fds[0]);
    auto job = [fd = fds[1], bytes = std::move(bytes)] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
    if (bytes.size() > kWriteAheadLimit) return {std::move(read_end), std::thread(std::move(job))};
    job();
    return {std::move(read_end), {}};
}

}  // namespace quorvel::fuzz
