/*
 * Unpacks a zip file from two views of it: read_central_directory parses the directory at the end
 * of the file for names, flags, methods, modes and offsets, while libarchive delivers the
 * contents. extract_zip sorts the directory records by data offset so that both advance in step,
 * and same_entry checks the pairing. Target paths come from the directory names after
 * enclosed_name has resolved them, and an entry whose name would lead outside the destination is
 * skipped. The first error ends the extraction and leaves the files written so far in place.
 */
#include "server/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace fs = std::filesystem;

namespace {

// Signatures as little-endian numbers: 0x06054b50 stands in the file as the bytes 50 4B 05 06.
constexpr std::uint32_t kEndOfDirSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDirEntrySig = 0x02014b50;
// The end record without its comment, whose length is a 16-bit field and so at most 65535.
constexpr std::size_t kEndOfDirSize = 22;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

// These readers build numbers byte by byte, so neither host byte order nor alignment matters: 50
// 4B gives 0x4B50. They check no bounds; the caller makes sure the bytes are there.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    // Widened before shifting, because a top byte of 0x80 or more would run into the sign bit of
    // an int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Succeeds only with the full size: short reads are continued, and an end of file before that is a
// failure. pread leaves the descriptor's own position alone.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
    return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Names not flagged as UTF-8 are code page 437, the format's original character set.
std::string decode_cp437(std::string_view raw) {
    // ASCII is the same in both encodings, so the common case needs no converter.
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(raw);
    }
    iconv_t cd = ::iconv_open("UTF-8", "CP437");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(raw);
    // A code page 437 character takes at most three bytes in UTF-8, so the output cannot run out
    // of room; a 5-byte name gets 19 bytes.
    std::string in(raw), out(raw.size() * 3 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    const bool ok = ::iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    if (!ok) return text::utf8_lossy(raw);
    // ol is the room left over. The single byte 0x81 starts with 7 bytes of room, leaves 5 and so
    // yields a 2-byte name.
    out.resize(out.size() - ol);
    return out;
}

// Closes its descriptor on leaving the scope and ignores the result. It must not be copied, or
// both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The zip method numbers for stored, deflate, bzip2 and Zstandard data.
bool method_supported(std::uint16_t method) {
    return method == 0 || method == 8 || method == 12 || method == 93;
}

std::string archive_error(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
}

// The reader and the directory scan must be looking at the same entry, or names and contents
// would be paired wrongly. Only plain ASCII names compare reliably (the reader may convert
// the others), so those are the ones checked.
bool same_entry(const ZipDirEntry& ent, archive_entry* entry) {
    const bool plain = std::all_of(ent.name.begin(), ent.name.end(), [](char c) {
        return c > 0x1f && c < 0x7f && c != '\\';
    });
    const char* name = archive_entry_pathname(entry);
    // Lets the entry pass when no comparison is possible, that is for a name with other characters
    // or when the reader supplies none.
    return !plain || !name || ent.name == name;
}

std::string os_error(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

}  // namespace

// Resolves an archive name to a relative path below the destination, or to none. Both slashes
// separate parts, so "a/../b.txt" becomes "b.txt", while "a/../../b", "/b" and "C:\b" are refused.
std::optional<fs::path> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // pos may equal the size, as after a trailing slash; substr then yields an empty part, which
    // is ignored.
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(pos, end - pos);
        if (part == "..") {
            // Checked at each step, so "../a/b" is refused although it names more folders than it
            // climbs.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    fs::path out;
    for (auto p : parts) out /= fs::path(std::string(p));
    return out;
}

// Finds the end record, follows the Zip64 records if a field is saturated, corrects for data in
// front of the archive and then walks the entries. A malformed entry fails the whole read, so
// callers never get a partial list.
Result<std::vector<ZipDirEntry>> read_central_directory(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(platform::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kEndOfDirSize) return fail("invalid Zip archive: Invalid zip header");

    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndOfDirSize + kMaxCommentSize);
    const std::uint64_t tail_at = size - tail_size;
    std::string tail;
    if (!read_at(fd, tail_at, tail_size, tail)) return fail("invalid Zip archive: Could not read the end of the file");
    std::optional<std::size_t> eocd;
    // Goes backwards so that the record nearest the end wins. The first index tried is the last
    // one where 22 bytes fit, and the decrement inside the condition lets index 0 be tried without
    // wrapping: a 22-byte file tests just index 0.
    for (std::size_t i = tail_size - kEndOfDirSize + 1; i-- > 0;) {
        // The comment length must fit in what remains, which weeds out a signature that occurs by
        // chance in other data.
        if (u32(bytes(tail, i)) == kEndOfDirSig && i + kEndOfDirSize + u16(bytes(tail, i + 20)) <= tail_size) {
            eocd = i;
            break;
        }
    }
    if (!eocd) return fail("invalid Zip archive: Could not find central directory end");

    const unsigned char* e = bytes(tail, *eocd);
    const std::uint64_t eocd_at = tail_at + *eocd;
    std::uint16_t disk = u16(e + 4), dir_disk = u16(e + 6);
    std::uint64_t count = u16(e + 10);
    std::uint64_t dir_size = u32(e + 12);
    std::uint64_t dir_offset = u32(e + 16);
    std::uint64_t dir_end = eocd_at;  // where the directory (or the Zip64 end record) stops

    // A field with all bits set says that the real value is in the Zip64 record. Without a locator
    // the values stand as read, so an archive with exactly 65535 entries still works.
    if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        std::string loc;
        // The locator is 20 bytes long and sits directly in front of the end record.
        if (eocd_at >= 20 && read_at(fd, eocd_at - 20, 20, loc) && u32(bytes(loc)) == kZip64LocatorSig) {
            std::string rec;
            std::uint64_t rec_at = u64(bytes(loc, 8));
            if (!(read_at(fd, rec_at, 56, rec) && u32(bytes(rec)) == kZip64EndSig) && eocd_at >= 76) {
                // The 56-byte Zip64 record and the 20-byte locator together put it 76 bytes before
                // the end record.
                rec_at = eocd_at - 76;  // archive with data in front: trust the position
                if (!(read_at(fd, rec_at, 56, rec) && u32(bytes(rec)) == kZip64EndSig)) {
                    return fail("invalid Zip archive: Invalid Zip64 end of central directory record");
                }
            }
            disk = static_cast<std::uint16_t>(u32(bytes(rec, 16)));
            dir_disk = static_cast<std::uint16_t>(u32(bytes(rec, 20)));
            count = u64(bytes(rec, 32));
            dir_size = u64(bytes(rec, 40));
            dir_offset = u64(bytes(rec, 48));
            dir_end = rec_at;
        }
    }
    if (disk != 0 || dir_disk != 0) return fail("unsupported Zip archive: Support for multi-disk files is not implemented");
    if (dir_offset + dir_size > dir_end || dir_size > size) {
        return fail("invalid Zip archive: Invalid central directory size or offset");
    }
    // Bytes in front of the archive (a self-extracting stub) shift every recorded offset.
    const std::uint64_t shift = dir_end - (dir_offset + dir_size);

    std::string dir;
    // With 100 bytes in front of the archive, a 50-byte directory recorded at 500 ends at 650
    // instead of 550; shift is then 100 and the read starts at 600.
    if (!read_at(fd, dir_offset + shift, dir_size, dir)) return fail("invalid Zip archive: Could not read the central directory");
    std::vector<ZipDirEntry> entries;
    // The count is only a claim of the file, while an entry takes at least 46 bytes: a 460-byte
    // directory reserves at most 10 places.
    entries.reserve(std::min<std::uint64_t>(count, dir_size / 46));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The length test comes first, so the signature is never read beyond the buffer.
        if (at + 46 > dir.size() || u32(bytes(dir, at)) != kDirEntrySig) {
            return fail("invalid Zip archive: Invalid Central Directory header");
        }
        const unsigned char* h = bytes(dir, at);
        const std::uint16_t made_by = u16(h + 4);
        const std::uint16_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        // The fixed 46 bytes give the three variable lengths, which must fit as well before name
        // and extra data are touched.
        if (at + 46 + name_len + extra_len + comment_len > dir.size()) {
            return fail("invalid Zip archive: Invalid Central Directory header");
        }
        ZipDirEntry ent;
        ent.flags = u16(h + 8);
        ent.method = u16(h + 10);
        const std::uint32_t csize32 = u32(h + 20), usize32 = u32(h + 24);
        const std::uint32_t external = u32(h + 38);
        // Kept as recorded, without the shift, since extract_zip only compares these offsets with
        // one another.
        ent.local_offset = u32(h + 42);
        // The high byte names the system that made the entry; 3 is Unix, which keeps the file mode
        // in the upper half of the attributes. 0x81A40000 gives 0x81A4, octal 100644.
        if ((made_by >> 8) == 3) ent.unix_mode = external >> 16;
        std::string_view raw(dir.data() + at + 46, name_len);
        ent.name = (ent.flags & 0x800) ? text::utf8_lossy(raw) : decode_cp437(raw);

        // Zip64 sizes and offset: present in this order, only for fields that overflowed.
        const unsigned char* x = bytes(dir, at + 46 + name_len);
        // Extra data is a run of blocks, each a 2-byte id, a 2-byte length and its content. A
        // block that overruns the end stops the walk without failing the archive.
        for (std::size_t xo = 0; xo + 4 <= extra_len;) {
            const std::uint16_t id = u16(x + xo), len = u16(x + xo + 2);
            if (xo + 4 + len > extra_len) break;
            if (id == 0x0001) {
                std::size_t f = xo + 4;
                auto take = [&](std::uint64_t& v) {
                    // Takes a value only if eight bytes are left in the block; otherwise the
                    // 32-bit one stays.
                    if (f + 8 <= xo + 4 + len) { v = u64(x + f); f += 8; }
                };
                std::uint64_t skip = 0;
                // The sizes are read just to step over them: when both overflowed, the offset
                // begins 16 bytes into the block.
                if (usize32 == 0xFFFFFFFF) take(skip);
                if (csize32 == 0xFFFFFFFF) take(skip);
                if (ent.local_offset == 0xFFFFFFFF) take(ent.local_offset);
            }
            xo += 4 + len;
        }
        entries.push_back(std::move(ent));
        at += 46 + name_len + extra_len + comment_len;
    }
    return entries;
}

// Existing files are overwritten, and of two file entries with the same path the one whose data
// comes later wins. An archive without entries succeeds without creating dest_dir.
Status extract_zip(const fs::path& zip_path, const fs::path& dest_dir) {
    Fd file{::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(fmt::format("打开 zip 文件失败: {}", platform::os_error_text(errno)));

    auto dir = read_central_directory(file.fd);
    if (!dir) return fail(fmt::format("读取 zip 文件失败: {}", dir.error()));

    // Nothing to read; the reader would not even recognise the format without an entry.
    if (dir->empty()) return {};

    // The reader walks the entries in the order of their data in the file, one entry per
    // offset; line the directory records up the same way.
    std::vector<std::size_t> order(dir->size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so among records sharing an offset the one listed first in the directory is the one
    // unique keeps.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return (*dir)[a].local_offset < (*dir)[b].local_offset; });
    order.erase(std::unique(order.begin(), order.end(),
                            [&](std::size_t a, std::size_t b) { return (*dir)[a].local_offset == (*dir)[b].local_offset; }),
                order.end());

    // Declared after file, so the reader is freed while the descriptor is still open.
    std::unique_ptr<archive, ArchiveFree> ar(archive_read_new());
    archive_read_support_format_zip_seekable(ar.get());
    if (::lseek(file.fd, 0, SEEK_SET) != 0 || archive_read_open_fd(ar.get(), file.fd, 256 * 1024) != ARCHIVE_OK) {
        return fail(fmt::format("读取 zip 文件失败: {}", archive_error(ar.get())));
    }

    for (std::size_t index : order) {
        const ZipDirEntry& ent = (*dir)[index];
        archive_entry* entry = nullptr;
        // Moving to the next header skips data not yet read, so an entry can be passed over with a
        // plain continue.
        const int r = archive_read_next_header(ar.get(), &entry);
        if (r == ARCHIVE_EOF) return fail("读取 zip 条目失败: invalid Zip archive: missing entry data");
        // An entry with a mere warning is still usable; only the more severe codes end the
        // extraction.
        if (r < ARCHIVE_WARN) return fail(fmt::format("读取 zip 条目失败: {}", archive_error(ar.get())));
        if (!same_entry(ent, entry)) {
            return fail("读取 zip 条目失败: invalid Zip archive: entry does not match the central directory");
        }
        // This test and the next come before the target is opened, so an unsupported entry does
        // not truncate an existing file.
        if (ent.encrypted()) return fail("读取 zip 条目失败: unsupported Zip archive: Password required to decrypt file");
        if (!method_supported(ent.method)) {
            return fail("读取 zip 条目失败: unsupported Zip archive: Compression method not supported");
        }

        auto rel = enclosed_name(ent.name);
        if (!rel) continue;
        const fs::path target = dest_dir / *rel;

        std::error_code ec;
        if (ent.is_dir()) {
            fs::create_directories(target, ec);
            if (ec) return fail(fmt::format("创建目录失败: {}", os_error(ec)));
            continue;
        }
        const fs::path parent = target.parent_path();
        // An archive may list a file without an entry for its folder, or ahead of it.
        if (!parent.empty() && !fs::exists(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) return fail(fmt::format("创建父目录失败: {}", os_error(ec)));
        }
        // The umask narrows 0666; the entry's own mode follows once the contents are complete.
        Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (out.fd < 0) return fail(fmt::format("创建文件失败: {}", platform::os_error_text(errno)));

        // One write may take only part of the bytes, so the rest is offered again. A write of zero
        // counts as failure, or the loop would never end.
        auto write_all = [&](const char* p, std::size_t n) -> Status {
            while (n > 0) {
                ssize_t w = ::write(out.fd, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return fail(fmt::format("写入文件失败: {}", platform::os_error_text(errno)));
                if (w == 0) return fail("写入文件失败: failed to write whole buffer");
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            return {};
        };

        const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
        if (is_link) {
            // Links are not recreated: the file holds the link's stored content.
            const char* target_text = archive_entry_symlink(entry);
            std::string_view content = target_text ? target_text : "";
            if (auto w = write_all(content.data(), content.size()); !w) return w;
        } else {
            // Blocks come straight from the decompressor's buffer, without a copy.
            la_int64_t pos = 0;
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int rr = archive_read_data_block(ar.get(), &block, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                // Stricter than for the header: a warning is already enough to fail here.
                if (rr != ARCHIVE_OK) return fail(fmt::format("写入文件失败: {}", archive_error(ar.get())));
                // Blocks carry their own offset. If one starts at 8192 while pos is 4096, the seek
                // leaves a gap that reads as zeros.
                if (offset != pos && ::lseek(out.fd, offset, SEEK_SET) < 0) {
                    return fail(fmt::format("写入文件失败: {}", platform::os_error_text(errno)));
                }
                if (auto w = write_all(static_cast<const char*>(block), size); !w) return w;
                pos = offset + static_cast<la_int64_t>(size);
            }
        }
        // Takes the descriptor away from out so that its destructor does not close it a second
        // time. The explicit close is there for its result, as some file systems report a failed
        // write only then.
        const int fd = std::exchange(out.fd, -1);
        if (::close(fd) != 0) return fail(fmt::format("写入文件失败: {}", platform::os_error_text(errno)));
        // A link's recorded mode describes the link, not the plain file written in its place.
        if (!is_link) platform::apply_archive_mode(target, ent.unix_mode);
    }
    return {};
}

}  // namespace quorvel::server
