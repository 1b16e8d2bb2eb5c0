// Putting what the program wrote on disk, and only that: an fsync of each file and folder. A
// syncfs would also wait for everything other programs left unwritten on the same file system
// (seconds, on a slow disk beside a large write).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace quorvel::platform {

namespace {

// Eight syncs in flight share the journal's commits: 4,000 small files cost about three times one
// syncfs on an idle disk here, against eleven to thirteen one after another; 32 gained nothing
// measurable (bench/RESULTS.md). The queue bounds the descriptors held open meanwhile.
constexpr std::size_t kSyncThreads = 8;
constexpr std::size_t kMaxQueued = 64;

// The error number of the sync or of the close; 0 when both went well.
int sync_and_close(UniqueFd file) {
    int err = 0;
    while (::fsync(file.get()) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    if (::close(file.release()) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

Result<UniqueFd> open_for_sync(const fs::path& p, int flags) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
    if (!fd.valid()) return fail(os_error_text(errno));
    return fd;
}

// Opens `p` (with `flags` added), syncs it and closes it: the error text of any of the three.
Status sync_one(const fs::path& p, int flags) {
    auto fd = open_for_sync(p, flags);
    if (!fd) return fail(fd.error());
    if (const int err = sync_and_close(std::move(*fd)); err != 0) return fail(os_error_text(err));
    return {};
}

}  // namespace

struct FileSyncer::Shared {
    std::mutex m;
    std::condition_variable work;  // something queued, or closing
    std::condition_variable room;  // the queue shrank
    std::deque<UniqueFd> queue;
    std::vector<std::thread> threads;
    bool closing = false;
    std::optional<std::string> failure;

    void note(int err) {  // with `m` held
        if (err != 0 && !failure) failure = os_error_text(err);
    }

    void run() {
        std::unique_lock lock(m);
        for (;;) {
            work.wait(lock, [&] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            UniqueFd file = std::move(queue.front());
            queue.pop_front();
            room.notify_one();
            lock.unlock();
            const int err = sync_and_close(std::move(file));
            lock.lock();
            note(err);
        }
    }
};

FileSyncer::FileSyncer() : shared_(std::make_unique<Shared>()) {}

FileSyncer::~FileSyncer() { (void)finish(); }

void FileSyncer::add(UniqueFd file) {
    Shared& s = *shared_;
    std::unique_lock lock(s.m);
    if (s.threads.size() < kSyncThreads) {
        try {
            s.threads.emplace_back([&s] { s.run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the threads there are serve, or this one does it itself.
        }
    }
    if (s.threads.empty()) {
        lock.unlock();
        const int err = sync_and_close(std::move(file));
        lock.lock();
        s.note(err);
        return;
    }
    s.room.wait(lock, [&] { return s.queue.size() < kMaxQueued; });
    s.queue.push_back(std::move(file));
    s.work.notify_one();
}

Status FileSyncer::finish() {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.m);
        s.closing = true;
    }
    s.work.notify_all();
    for (auto& t : s.threads) t.join();
    std::lock_guard lock(s.m);
    s.threads.clear();
    s.closing = false;
    if (s.failure) return fail(*std::exchange(s.failure, std::nullopt));
    return {};
}

Status sync_file(const fs::path& file) { return sync_one(file, 0); }

Status sync_folders(const fs::path& root) {
    FileSyncer syncer;
    auto folder = open_for_sync(root, O_DIRECTORY);
    if (!folder) return fail(folder.error());
    syncer.add(std::move(*folder));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status kind = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_directory(kind)) continue;
        folder = open_for_sync(it->path(), O_DIRECTORY);
        if (!folder) return fail(folder.error());
        syncer.add(std::move(*folder));
    }
    if (ec) return fail(os_error_text(ec.value()));
    return syncer.finish();
}

Status sync_folder(const fs::path& folder) { return sync_one(folder, O_DIRECTORY); }

}  // namespace quorvel::platform
