/*
 * Checks the port search against real sockets: listeners occupy chosen ports, then the search runs
 * and both its answer and its log lines are compared exactly. Each test clears the shared log
 * capture just before the calls it judges, since the expected lists must match in full and in
 * order. The port probe is also called directly, to prove the starting conditions that the search
 * result depends on.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/network_info.hpp"
#include "test_support.hpp"

using namespace quorvel;

namespace {

constexpr const char* kTarget = "quorvel_lib::server::network_info";

// Holds a port the way another program would: a listener on the any-address.
class TakenPort {
public:
    explicit TakenPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
        // With port 0 the kernel picks the port during bind, so the real number has to be read
        // back from the socket.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

std::vector<std::string> records() { return test::log_capture()->messages(kTarget); }

bool eventually_free(std::uint16_t port) {
    // Waits up to about 5 seconds (250 × 20 ms); the answer comes from one more probe after the
    // loop.
    for (int i = 0; i < 250 && !server::is_port_available(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server::is_port_available(port);
}

TEST(PortSearch, FreePreferredPortIsAnsweredWithTwoInfoLines) {
    // The probe's inner scope closes its listener before the search, leaving a port number that
    // was free a moment ago.
    std::uint16_t port;
    { TakenPort probe(0); port = probe.port(); }
    test::log_capture()->clear();
    // Probing after the clear also shows that the probe adds no line under this target.
    ASSERT_TRUE(server::is_port_available(port));
    auto found = server::find_available_port(port);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, port);
    EXPECT_EQ(records(), (std::vector<std::string>{"检查端口可用性，首选端口: " + std::to_string(port),
                                                    "端口 " + std::to_string(port) + " 可用"}));
}

TEST(PortSearch, TakenPreferredPortMovesToTheNextFreeOne) {
    // Find a taken port whose successor is free.
    for (int attempt = 0; attempt < 20; ++attempt) {
        TakenPort taken(0);
        const std::uint16_t p = taken.port();
        // The 65535 test comes first because p + 1 would wrap to 0 in 16 bits. On continue the
        // listener closes and the next attempt draws another port.
        if (p >= 65535 || !server::is_port_available(static_cast<std::uint16_t>(p + 1))) continue;
        test::log_capture()->clear();
        EXPECT_FALSE(server::is_port_available(p));
        auto found = server::find_available_port(p);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, p + 1);
        EXPECT_EQ(records(), (std::vector<std::string>{"检查端口可用性，首选端口: " + std::to_string(p),
                                                        "端口 " + std::to_string(p) + " 不可用，寻找其他可用端口",
                                                        "找到可用端口: " + std::to_string(p + 1)}));
        return;
    }
    FAIL() << "no taken port with a free successor found";
}

TEST(PortSearch, CandidatesNeverRunPast65534) {
    // Every candidate from 65435 is taken; 65535 itself stays free and must not be answered.
    std::vector<std::unique_ptr<TakenPort>> held;
    // Takes 100 ports. Holding pointers means a growing vector never closes a socket early. A bind
    // that fails because another program has the port is harmless, as the next loop only needs it
    // taken.
    for (int p = 65435; p <= 65534; ++p) held.push_back(std::make_unique<TakenPort>(static_cast<std::uint16_t>(p)));
    for (int p = 65435; p <= 65534; ++p)
        ASSERT_FALSE(server::is_port_available(static_cast<std::uint16_t>(p))) << p;
    // Another test may hold 65535 for a moment.
    ASSERT_TRUE(eventually_free(65535)) << "65535 stays in use on this machine";

    test::log_capture()->clear();
    auto found = server::find_available_port(65435);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "无法找到可用端口");
    EXPECT_EQ(records(), (std::vector<std::string>{"检查端口可用性，首选端口: 65435", "端口 65435 不可用，寻找其他可用端口",
                                                    "无法找到可用端口"}));

    // Above 65435 no candidate is tried at all: 65437 is free, yet the search fails.
    held.erase(held.begin() + 2, held.end());  // keeps 65435 and 65436
    // Proves that the failure below comes from the search's limit and not from an occupied port.
    ASSERT_TRUE(server::is_port_available(65437));
    test::log_capture()->clear();
    auto above = server::find_available_port(65436);
    ASSERT_FALSE(above);
    EXPECT_EQ(records(), (std::vector<std::string>{"检查端口可用性，首选端口: 65436", "端口 65436 不可用，寻找其他可用端口",
                                                    "无法找到可用端口"}));
    EXPECT_EQ(test::log_capture()->records().back().level, log::Level::Error);
}

}  // namespace
