// Measures, in one run on the same files: download throughput against curl, extraction
// throughput against bsdtar (both as ratios, goal >= 0.9), and the peak memory of a 1 GiB
// download, which must stay near that of a tiny one (one chunk in memory at a time).
// With another build of this benchmark, also the whole install of an archive of thousands of
// small files, this build's time over the other's; with DIRTY, each install starts right after
// another program has written a file of DIRTY MiB to the same disk and left it unsynced.
//
//   bench_install [MiB]                 the whole comparison (default 512 MiB per download)
//   bench_install --install-against BENCH_INSTALL [FILES [DIRTY]]
//                                       only the whole-install comparison (default 4000 files)
//   bench_install --download URL FILE   one download through download_file (child mode)
//   bench_install --extract ZIP DIR     one extraction through extract_zip (child mode)
//   bench_install --install URL HOME    one capture-tool install into HOME (child mode)
//   bench_install --serve               only the byte server: GET /<n> answers n bytes
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "memory_host.hpp"
#include "runtime/runtime.hpp"
#include "server/install/download.hpp"
#include "server/install/extract.hpp"
#include "server/install/installers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Serves GET /<n> with n bytes of incompressible data from a 1 MiB pattern.
class ByteServer {
public:
    ByteServer() : pattern_(1 << 20) {
        std::uint64_t x = 88172645463325252ull;
        for (auto& c : pattern_) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { loop(); }).detach();
    }
    std::string url(std::uint64_t bytes) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(bytes);
    }
    // GET /file answers the bytes of `file` from then on.
    std::string serve_file(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return "http://127.0.0.1:" + std::to_string(port_) + "/file";
    }

private:
    void loop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::thread([this, c] { serve(c); }).detach();
        }
    }
    void serve(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) { ::close(c); return; }
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto a = head.find('/'), b = head.find(' ', a);
        const std::string what = head.substr(a + 1, b - a - 1);
        const bool file = what == "file";
        std::uint64_t total = file ? file_.size() : std::stoull(what);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        if (file) {
            ::send(c, file_.data(), file_.size(), MSG_NOSIGNAL);
            ::close(c);
            return;
        }
        for (std::uint64_t sent = 0; sent < total;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pattern_.size(), total - sent));
            ssize_t w = ::send(c, pattern_.data(), n, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::uint64_t>(w);
        }
        ::close(c);
    }
    std::vector<char> pattern_;
    std::string file_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs a program (argument vector, no shell) and reports its wall time and peak RSS.
Run measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    Run r;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return r;
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kib = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

// Runs the two commands in turn, `n` rounds, and keeps each one's fastest run; taking turns
// spreads the noise of a shared machine over both.
std::pair<Run, Run> best_of_pair(int n, const std::vector<std::string>& a, const std::vector<std::string>& b,
                                 const std::function<void()>& before = {}) {
    Run best[2];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            if (before) before();
            Run r = measure(k == 0 ? a : b);
            if (!r.ok) {
                std::fprintf(stderr, "failed: %s\n", (k == 0 ? a : b)[0].c_str());
                std::exit(1);
            }
            if (i == 0 || r.seconds < best[k].seconds) best[k] = r;
        }
    }
    return {best[0], best[1]};
}

// A tree worth compressing: a few large text-like files and many small ones.
void make_tree(const fs::path& root, std::uint64_t mib) {
    static const char* words[] = {"adb ", "device ", "screen ", "frame ", "packet ", "uv ", "python ",
                                  "mirror\n", "search ", "region ", "0x3f ", "status ", "tools ", "zip\n"};
    std::uint32_t x = 12345;
    auto fill = [&](const fs::path& p, std::uint64_t bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        std::string chunk;
        while (bytes > 0) {
            chunk.clear();
            while (chunk.size() < 65536) {
                x = x * 1664525u + 1013904223u;
                chunk += words[(x >> 24) % 14];
                if ((x & 0xFF) == 7) chunk += std::to_string(x);
            }
            const auto n = std::min<std::uint64_t>(bytes, chunk.size());
            f.write(chunk.data(), static_cast<std::streamsize>(n));
            bytes -= n;
        }
    };
    for (int i = 0; i < 8; ++i) fill(root / "big" / ("part" + std::to_string(i) + ".log"), mib * (1 << 20) / 8);
    for (int i = 0; i < 2000; ++i) fill(root / "small" / std::to_string(i % 20) / (std::to_string(i) + ".txt"), 4096);
}

int child_download(const char* url, const char* file) {
    auto host = std::make_shared<quorvel::MemoryHost>();
    auto r = quorvel::rt::block_on(quorvel::server::download_file(host, url, file, "BENCH"));
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
}

int child_extract(const char* zip, const char* dir) {
    // The reader against bsdtar's, which syncs nothing either.
    auto r = quorvel::server::extract_zip(zip, dir, {.sync_files = false});
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
}

int child_install(const char* url, const char* home) {
    ::setenv("HOME", home, 1);
    ::unsetenv(quorvel::server::kShareXDigestVariable);
    auto host = std::make_shared<quorvel::MemoryHost>();
    auto r = quorvel::rt::block_on(quorvel::server::install_sharex_tool(host, url));
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
}

// A capture-tool archive of `files` small files (1 to 8 KiB, in 50 folders) beside its
// executable, made by bsdtar.
fs::path make_tool_archive(const fs::path& dir, int files) {
    const fs::path root = dir / "tool";
    std::uint32_t x = 777;
    for (int i = 0; i < files; ++i) {
        const fs::path p = root / ("part" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".dat");
        fs::create_directories(p.parent_path());
        std::string body;
        x = x * 1664525u + 1013904223u;
        const std::size_t size = 1024 + (x >> 8) % 7168;
        while (body.size() < size) body += "line " + std::to_string(body.size() * 31 + i) + " of a small tool file\n";
        body.resize(size);
        std::ofstream(p, std::ios::binary) << body;
    }
    std::ofstream(root / "ShareX", std::ios::binary) << "#!/bin/sh\nexit 0\n";
    fs::permissions(root / "ShareX", fs::perms::owner_exec, fs::perm_options::add);
    const fs::path zip = dir / "tool.zip";
    if (!measure({"bsdtar", "--format", "zip", "-cf", zip.string(), "-C", root.string(), "."}).ok) std::exit(1);
    fs::remove_all(root);
    return zip;
}

// Another program's write: `mib` MiB into a fresh file, left to the system's writeback.
void write_unsynced(const fs::path& file, std::uint64_t mib) {
    std::vector<char> block(1 << 20);
    std::uint64_t x = 2463534242ull;
    for (auto& c : block) c = static_cast<char>(x ^= x << 13, x ^= x >> 7, x ^= x << 17);
    fs::remove(file);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::exit(1);
    for (std::uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
}

// The whole install (download from loopback, unpack, put in place) into a fresh home folder,
// by `other` (an earlier build of this benchmark) and by this build, taking turns. With `dirty`,
// each install follows an unsynced write of that many MiB beside the home folder, which is
// removed afterwards (its pages are dropped unwritten, so rounds do not add up).
void compare_install(const std::string& self, const std::string& other, int files, std::uint64_t dirty,
                     const fs::path& dir, ByteServer& server) {
    const fs::path zip = make_tool_archive(dir, files);
    const std::string url = server.serve_file(zip);
    const fs::path home = dir / "home";
    std::vector<double> ratios;
    Run best[2];
    constexpr int kRounds = 15;
    for (int i = 0; i < kRounds; ++i) {
        Run r[2];
        for (int turn = 0; turn < 2; ++turn) {
            const int k = (turn + i) % 2;  // each goes first in every other round
            fs::remove_all(home);
            fs::create_directories(home);
            if (dirty) write_unsynced(dir / "other-program.bin", dirty);
            r[k] = measure({k == 0 ? other : self, "--install", url, home.string()});
            fs::remove(dir / "other-program.bin");
            if (!r[k].ok) {
                std::fprintf(stderr, "install failed: %s\n", (k == 0 ? other : self).c_str());
                std::exit(1);
            }
            if (i == 0 || r[k].seconds < best[k].seconds) best[k] = r[k];
        }
        ratios.push_back(r[1].seconds / r[0].seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("install   %d files, %.1f MiB archive, %llu MiB left unsynced by another program  "
                "other build %.3f s  this build %.3f s (best of %d)  "
                "ratio of the bests %.2f, median of the rounds %.2f (%.2f-%.2f)\n",
                files, fs::file_size(zip) / 1048576.0, static_cast<unsigned long long>(dirty), best[0].seconds,
                best[1].seconds, kRounds,
                best[1].seconds / best[0].seconds, ratios[ratios.size() / 2], ratios.front(), ratios.back());
    fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--download") return child_download(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--extract") return child_extract(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--install") return child_install(argv[2], argv[3]);
    if (argc == 2 && std::string(argv[1]) == "--serve") {
        ByteServer server;
        std::printf("%s\n", server.url(0).c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    const std::string self = fs::canonical("/proc/self/exe").string();
    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    ByteServer server;
    if (argc >= 3 && std::string(argv[1]) == "--install-against") {
        compare_install(self, argv[2], argc > 3 ? std::atoi(argv[3]) : 4000,
                        argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0, dir, server);
        fs::remove_all(dir);
        return 0;
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;

    // Download throughput.
    const std::string url = server.url(mib << 20);
    const std::string out = (dir / "download.bin").string();
    auto [curl, ours] = best_of_pair(5, {"curl", "-s", "-o", out, url}, {self, "--download", url, out},
                                     [&] { fs::remove(out); });
    std::printf("download  %llu MiB  curl %.3f s  download_file %.3f s  ratio %.2f (goal >= 0.9)\n",
                static_cast<unsigned long long>(mib), curl.seconds, ours.seconds, curl.seconds / ours.seconds);

    // Peak memory: a 1 GiB download against a 1-byte one through the same binary.
    Run big = measure({self, "--download", server.url(1ull << 30), out});
    Run tiny = measure({self, "--download", server.url(1), out});
    Run curl_big = measure({"curl", "-s", "-o", out, server.url(1ull << 30)});
    std::printf("memory    1 GiB download peak RSS %.1f MiB, 1-byte download %.1f MiB (+%.1f MiB); curl %.1f MiB\n",
                big.peak_kib / 1024.0, tiny.peak_kib / 1024.0, (big.peak_kib - tiny.peak_kib) / 1024.0,
                curl_big.peak_kib / 1024.0);
    fs::remove(out);

    // Extraction throughput on one archive made by bsdtar.
    make_tree(dir / "src", mib / 2);
    const std::string zip = (dir / "tree.zip").string();
    if (!measure({"bsdtar", "--format", "zip", "-cf", zip, "-C", (dir / "src").string(), "."}).ok) return 1;
    const fs::path a = dir / "out-bsdtar", b = dir / "out-ours";
    auto [bsdtar, unzip] = best_of_pair(5, {"bsdtar", "-xf", zip, "-C", a.string()}, {self, "--extract", zip, b.string()},
                                        [&] {
                                            for (const auto& d : {a, b}) {
                                                fs::remove_all(d);
                                                fs::create_directories(d);
                                            }
                                        });
    std::printf("extract   %.0f MiB archive  bsdtar %.3f s  extract_zip %.3f s  ratio %.2f (goal >= 0.9)\n",
                fs::file_size(zip) / 1048576.0, bsdtar.seconds, unzip.seconds, bsdtar.seconds / unzip.seconds);

    fs::remove_all(dir);
    return 0;
}
