#include "server/install/extract.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/unique_fd.hpp"
#include "util/binary.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quorvel::server {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndOfDirSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDirEntrySig = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::size_t kEndOfDirSize = 22;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kOverflow32 = 0xFFFFFFFF;
constexpr std::uint16_t kFlagDataDescriptor = 8;

// Read and write in pieces of this size: memory stays bounded whatever an entry's size.
constexpr std::size_t kChunk = 256 * 1024;
constexpr const char* kCutShort = "invalid Zip archive: the entry's data is cut short";
// What the free-space estimate charges: contents in whole blocks plus one block per entry.
constexpr std::uint64_t kBlock = 4096;

// Reads exactly `size` bytes at `offset`; false at the end of the file or on an error.
bool read_exact(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    return read_exact(fd, offset, reinterpret_cast<unsigned char*>(out.data()), size);
}

const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
    return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Names not flagged as UTF-8 are code page 437, the format's original character set.
std::string decode_cp437(std::string_view raw) {
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(raw);
    }
    iconv_t cd = ::iconv_open("UTF-8", "CP437");
    if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(raw);
    std::string in(raw), out(raw.size() * 3 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    const bool ok = ::iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    if (!ok) return text::utf8_lossy(raw);
    out.resize(out.size() - ol);
    return out;
}

bool method_supported(std::uint16_t method) {
    return method == 0 || method == 8 || method == 12 || method == 93;
}

std::string os_error(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// Walks the records of an extra field and hands each Zip64 record's body to `take`.
template <class F>
void for_zip64_extra(const unsigned char* x, std::size_t extra_len, F take) {
    for (std::size_t at = 0; at + 4 <= extra_len;) {
        const std::uint16_t id = binary::read16le(x + at), len = binary::read16le(x + at + 2);
        if (at + 4 + len > extra_len) break;
        if (id == kZip64ExtraId) take(x + at + 4, std::size_t{len});
        at += 4 + len;
    }
}

// ---- the local header of an entry

struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::optional<std::uint64_t> compressed_size;  // none when it sits in a Zip64 record that is missing
    std::optional<std::uint64_t> size;
    std::uint64_t data_at = 0;
};

Result<LocalHeader> read_local_header(int fd, std::uint64_t at) {
    unsigned char h[kLocalHeaderSize];
    if (!read_exact(fd, at, h, sizeof h) || binary::read32le(h) != kLocalHeaderSig) {
        return fail("invalid Zip archive: Invalid local file header");
    }
    LocalHeader lh;
    lh.flags = binary::read16le(h + 6);
    lh.method = binary::read16le(h + 8);
    lh.crc32 = binary::read32le(h + 14);
    const std::uint32_t csize32 = binary::read32le(h + 18), usize32 = binary::read32le(h + 22);
    const std::uint16_t name_len = binary::read16le(h + 26), extra_len = binary::read16le(h + 28);
    if (csize32 != kOverflow32) lh.compressed_size = csize32;
    if (usize32 != kOverflow32) lh.size = usize32;
    if (!lh.compressed_size || !lh.size) {
        std::string extra;
        if (!read_at(fd, at + kLocalHeaderSize + name_len, extra_len, extra)) {
            return fail("invalid Zip archive: Invalid local file header");
        }
        // A local Zip64 record holds the size, then the compressed size.
        for_zip64_extra(bytes(extra), extra.size(), [&](const unsigned char* body, std::size_t len) {
            if (len >= 16) {
                lh.size = binary::read64le(body);
                lh.compressed_size = binary::read64le(body + 8);
            }
        });
    }
    lh.data_at = at + kLocalHeaderSize + name_len + extra_len;
    return lh;
}

// The content is read with the directory's method, sizes and checksum; the local header only
// says where it starts. A local header that describes other content is refused, since a reader
// that walks the local headers would unpack something else. Names may differ: several
// directory records may share one local entry.
bool describes_other_content(const LocalHeader& lh, const ZipDirEntry& ent) {
    if (lh.method != ent.method || (lh.flags & 1u) != (ent.flags & 1u)) return true;
    if (lh.flags & kFlagDataDescriptor) return false;  // sizes and checksum follow the data
    return lh.crc32 != ent.crc32 || (lh.compressed_size && *lh.compressed_size != ent.compressed_size) ||
           (lh.size && *lh.size != ent.size);
}

// ---- streaming one entry's content into its file

// Buffers and decoder states shared by all entries of one extraction, so that an archive of
// many small files does not pay for them per entry.
struct Workspace {
    std::vector<unsigned char> in = std::vector<unsigned char>(kChunk);
    std::vector<unsigned char> out = std::vector<unsigned char>(kChunk);
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> zstd{nullptr, ZSTD_freeDCtx};
};

// The compressed bytes of one entry, a chunk at a time.
class EntrySource {
public:
    EntrySource(int fd, std::uint64_t at, std::uint64_t size, std::vector<unsigned char>& buf)
        : fd_(fd), at_(at), left_(size), buf_(buf) {}

    bool done() const { return left_ == 0; }
    // The next chunk; an empty one at the end.
    Result<std::pair<const unsigned char*, std::size_t>> next() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
        if (n > 0 && !read_exact(fd_, at_, buf_.data(), n)) {
            return fail(kCutShort);
        }
        at_ += n;
        left_ -= n;
        return std::pair<const unsigned char*, std::size_t>{buf_.data(), n};
    }

private:
    int fd_;
    std::uint64_t at_;
    std::uint64_t left_;
    std::vector<unsigned char>& buf_;
};

// Writes an entry's content to its file, keeping the count and the checksum, and refuses
// every byte beyond the size the directory declares.
class EntrySink {
public:
    EntrySink(int fd, const ZipDirEntry& ent) : fd_(fd), ent_(ent) {}

    Status put(const unsigned char* p, std::size_t n) {
        if (n > ent_.size - written_) {
            return fail(fmt::format("写入文件失败: 解压出的数据超过了条目声明的大小 ({} 字节)", ent_.size));
        }
        crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, p, n));
        written_ += n;
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(fmt::format("写入文件失败: {}", platform::os_error_text(errno)));
            if (w == 0) return fail("写入文件失败: failed to write whole buffer");
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }

    Status finish() const {
        if (written_ != ent_.size) return fail("写入文件失败: invalid Zip archive: the entry's content is cut short");
        if (crc_ != ent_.crc32) return fail("写入文件失败: invalid Zip archive: Invalid checksum");
        return {};
    }

private:
    int fd_;
    const ZipDirEntry& ent_;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
};

Status read_failed(const std::string& reader_text) { return fail(fmt::format("写入文件失败: {}", reader_text)); }

Status copy_stored(EntrySource& in, EntrySink& out) {
    while (!in.done()) {
        auto chunk = in.next();
        if (!chunk) return read_failed(chunk.error());
        if (auto s = out.put(chunk->first, chunk->second); !s) return s;
    }
    return {};
}

// Feeds a decoder with zlib's kind of stream (deflate and bzip2 share the field names) chunk
// by chunk and writes out what it gives. `step` runs the decoder once: true at the end of its
// stream, the decoder's error text on a failure.
template <class Stream, class Step>
Status pump(Stream& s, EntrySource& in, EntrySink& out, std::vector<unsigned char>& buf, Step step) {
    using In = decltype(s.next_in);
    using Out = decltype(s.next_out);
    for (;;) {
        if (s.avail_in == 0 && !in.done()) {
            auto chunk = in.next();
            if (!chunk) return read_failed(chunk.error());
            s.next_in = reinterpret_cast<In>(const_cast<unsigned char*>(chunk->first));
            s.avail_in = static_cast<unsigned>(chunk->second);
        }
        s.next_out = reinterpret_cast<Out>(buf.data());
        s.avail_out = static_cast<unsigned>(buf.size());
        const Result<bool> ended = step();
        if (!ended) return read_failed(ended.error());
        const std::size_t produced = buf.size() - s.avail_out;
        if (auto w = out.put(buf.data(), produced); !w) return w;
        if (*ended) return {};
        if (produced == 0 && s.avail_in == 0 && in.done()) return read_failed(kCutShort);
    }
}

Status copy_deflated(EntrySource& in, EntrySink& out, Workspace& ws) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return read_failed("deflate: out of memory");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
    return pump(zs, in, out, ws.out, [&]() -> Result<bool> {
        const int r = inflate(&zs, Z_NO_FLUSH);
        if (r == Z_STREAM_END) return true;
        if (r == Z_OK || r == Z_BUF_ERROR) return false;
        return fail(fmt::format("invalid deflate data: {}", zs.msg ? zs.msg : std::to_string(r)));
    });
}

Status copy_bzip2(EntrySource& in, EntrySink& out, Workspace& ws) {
    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return read_failed("bzip2: out of memory");
    std::unique_ptr<bz_stream, decltype(&BZ2_bzDecompressEnd)> guard(&bs, BZ2_bzDecompressEnd);
    return pump(bs, in, out, ws.out, [&]() -> Result<bool> {
        const int r = BZ2_bzDecompress(&bs);
        if (r == BZ_STREAM_END) return true;
        if (r == BZ_OK) return false;
        return fail(fmt::format("invalid bzip2 data (error {})", r));
    });
}

Status copy_zstd(EntrySource& in, EntrySink& out, Workspace& ws) {
    if (!ws.zstd) ws.zstd.reset(ZSTD_createDCtx());
    if (!ws.zstd) return read_failed("zstd: out of memory");
    ZSTD_DCtx* dctx = ws.zstd.get();
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::vector<unsigned char>& buf = ws.out;
    ZSTD_inBuffer input{nullptr, 0, 0};
    std::size_t pending = 1;  // 0 once a frame is complete and flushed
    for (;;) {
        if (input.pos == input.size && !in.done()) {
            auto chunk = in.next();
            if (!chunk) return read_failed(chunk.error());
            input = {chunk->first, chunk->second, 0};
        }
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        pending = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(pending)) return read_failed(fmt::format("invalid zstd data: {}", ZSTD_getErrorName(pending)));
        if (auto s = out.put(buf.data(), output.pos); !s) return s;
        // All input taken and the output not filled: nothing more is held back.
        if (input.pos == input.size && in.done() && output.pos < output.size) break;
    }
    if (pending != 0) return read_failed(kCutShort);
    return {};
}

Status copy_content(int in_fd, const LocalHeader& lh, const ZipDirEntry& ent, int out_fd, Workspace& ws) {
    EntrySource in(in_fd, lh.data_at, ent.compressed_size, ws.in);
    EntrySink out(out_fd, ent);
    // An empty entry may come with no compressed stream at all, whatever its method.
    if (ent.compressed_size == 0 && ent.size == 0) return out.finish();
    Status copied;
    switch (ent.method) {
        case 0: copied = copy_stored(in, out); break;
        case 8: copied = copy_deflated(in, out, ws); break;
        case 12: copied = copy_bzip2(in, out, ws); break;
        default: copied = copy_zstd(in, out, ws); break;
    }
    if (!copied) return copied;
    return out.finish();
}

// ---- free space

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the entries that will be written need on disk, by their declared sizes.
std::uint64_t space_needed(const std::vector<ZipDirEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& ent : entries) {
        if (!enclosed_name(ent.name)) continue;
        std::uint64_t blocks = ent.is_dir() ? 0 : ent.size / kBlock + (ent.size % kBlock != 0);
        total = saturating_add(total, blocks > std::numeric_limits<std::uint64_t>::max() / kBlock
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : (blocks + 1) * kBlock);
    }
    return total;
}

}  // namespace

std::optional<fs::path> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(pos, end - pos);
        if (part == "..") {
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
    for (std::size_t i = tail_size - kEndOfDirSize + 1; i-- > 0;) {
        if (binary::read32le(bytes(tail, i)) == kEndOfDirSig && i + kEndOfDirSize + binary::read16le(bytes(tail, i + 20)) <= tail_size) {
            eocd = i;
            break;
        }
    }
    if (!eocd) return fail("invalid Zip archive: Could not find central directory end");

    const unsigned char* e = bytes(tail, *eocd);
    const std::uint64_t eocd_at = tail_at + *eocd;
    std::uint32_t disk = binary::read16le(e + 4), dir_disk = binary::read16le(e + 6);
    std::uint64_t dir_size = binary::read32le(e + 12);
    std::uint64_t dir_offset = binary::read32le(e + 16);
    std::uint64_t dir_end = eocd_at;  // where the directory (or the Zip64 end record) stops

    // A Zip64 end record counts whenever its locator stands right before the end record, not
    // only when a classic field overflowed: Info-ZIP's writer adds one with small classic fields
    // for piped input, and the directory then ends at that record. A locator whose record is
    // nowhere is taken for stray bytes while the classic fields can stand on their own.
    std::string loc;
    if (eocd_at >= 20 && read_at(fd, eocd_at - 20, 20, loc) && binary::read32le(bytes(loc)) == kZip64LocatorSig) {
        std::string rec;
        auto is_record = [&](std::uint64_t at) {
            return eocd_at >= 76 && at <= eocd_at - 76 && read_at(fd, at, 56, rec) && binary::read32le(bytes(rec)) == kZip64EndSig;
        };
        std::optional<std::uint64_t> rec_at;
        if (const std::uint64_t recorded = binary::read64le(bytes(loc, 8)); is_record(recorded)) {
            rec_at = recorded;
        } else if (is_record(eocd_at - 76)) {
            rec_at = eocd_at - 76;  // data in front of the archive: trust the position
        }
        if (rec_at) {
            disk = binary::read32le(bytes(rec, 16));
            dir_disk = binary::read32le(bytes(rec, 20));
            dir_size = binary::read64le(bytes(rec, 40));
            dir_offset = binary::read64le(bytes(rec, 48));
            dir_end = *rec_at;
        } else if (dir_size == kOverflow32 || dir_offset == kOverflow32) {
            return fail("invalid Zip archive: Invalid Zip64 end of central directory record");
        }
    }
    if (disk != 0 || dir_disk != 0) return fail("unsupported Zip archive: Support for multi-disk files is not implemented");
    if (dir_size > dir_end || dir_offset > dir_end - dir_size) {
        return fail("invalid Zip archive: Invalid central directory size or offset");
    }
    // Bytes in front of the archive (a self-extracting stub) shift every recorded offset.
    const std::uint64_t shift = dir_end - (dir_offset + dir_size);

    std::string dir;
    if (!read_at(fd, dir_offset + shift, dir_size, dir)) return fail("invalid Zip archive: Could not read the central directory");
    // The directory is walked by its size: the entry counts of the end records are not used,
    // since older writers store them modulo 65,536 and a count that disagrees with the
    // directory would otherwise unpack part of the archive as if it were whole. Readers such
    // as bsdtar and Python's zipfile take the directory too.
    std::vector<ZipDirEntry> entries;
    entries.reserve(dir_size / 46);
    std::size_t at = 0;
    while (at < dir.size()) {
        if (at + 46 > dir.size() || binary::read32le(bytes(dir, at)) != kDirEntrySig) {
            return fail("invalid Zip archive: Invalid Central Directory header");
        }
        const unsigned char* h = bytes(dir, at);
        const std::uint16_t made_by = binary::read16le(h + 4);
        const std::uint16_t name_len = binary::read16le(h + 28), extra_len = binary::read16le(h + 30), comment_len = binary::read16le(h + 32);
        if (at + 46 + name_len + extra_len + comment_len > dir.size()) {
            return fail("invalid Zip archive: Invalid Central Directory header");
        }
        ZipDirEntry ent;
        ent.flags = binary::read16le(h + 8);
        ent.method = binary::read16le(h + 10);
        ent.crc32 = binary::read32le(h + 16);
        ent.compressed_size = binary::read32le(h + 20);
        ent.size = binary::read32le(h + 24);
        const std::uint32_t external = binary::read32le(h + 38);
        std::uint64_t offset = binary::read32le(h + 42);
        if ((made_by >> 8) == 3) ent.unix_mode = external >> 16;
        std::string_view raw(dir.data() + at + 46, name_len);
        ent.name = (ent.flags & 0x800) ? text::utf8_lossy(raw) : decode_cp437(raw);

        // Zip64 values, present in this order only for the fields that overflowed.
        const bool big_size = ent.size == kOverflow32, big_csize = ent.compressed_size == kOverflow32;
        const bool big_offset = offset == kOverflow32;
        for_zip64_extra(bytes(dir, at + 46 + name_len), extra_len, [&](const unsigned char* body, std::size_t len) {
            std::size_t f = 0;
            auto take = [&](bool wanted, std::uint64_t& v) {
                if (wanted && f + 8 <= len) {
                    v = binary::read64le(body + f);
                    f += 8;
                }
            };
            take(big_size, ent.size);
            take(big_csize, ent.compressed_size);
            take(big_offset, offset);
        });
        if (offset > size - shift) return fail("invalid Zip archive: Invalid Central Directory header");
        ent.local_offset = offset + shift;
        entries.push_back(std::move(ent));
        at += 46 + name_len + extra_len + comment_len;
    }
    return entries;
}

Status extract_zip(const fs::path& zip_path, const fs::path& dest_dir, const ExtractOptions& options) {
    platform::UniqueFd file(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return fail(fmt::format("打开 zip 文件失败: {}", platform::os_error_text(errno)));

    auto dir = read_central_directory(file.get());
    if (!dir) return fail(fmt::format("读取 zip 文件失败: {}", dir.error()));

    // Refused before anything is written, so a disk too small leaves no partial tree.
    if (auto room = check_room(dest_dir, space_needed(*dir), options.keep_free, "解压"); !room) return room;

    Workspace ws;
    std::optional<platform::FileSyncer> syncer;
    if (options.sync_files) syncer.emplace();
    for (const ZipDirEntry& ent : *dir) {
        // Opening the entry: what the reader cannot decode is refused before its name counts.
        if (ent.encrypted()) return fail("读取 zip 条目失败: unsupported Zip archive: Password required to decrypt file");
        if (!method_supported(ent.method)) {
            return fail("读取 zip 条目失败: unsupported Zip archive: Compression method not supported");
        }
        auto local = read_local_header(file.get(), ent.local_offset);
        if (!local) return fail(fmt::format("读取 zip 条目失败: {}", local.error()));
        if (describes_other_content(*local, ent)) {
            return fail("读取 zip 条目失败: invalid Zip archive: entry does not match the central directory");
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
        if (!parent.empty() && !files::path_exists(parent)) {
            fs::create_directories(parent, ec);
            if (ec) return fail(fmt::format("创建父目录失败: {}", os_error(ec)));
        }
        // Link entries are written as plain files holding their stored content.
        platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out.valid()) return fail(fmt::format("创建文件失败: {}", platform::os_error_text(errno)));
        if (auto s = copy_content(file.get(), *local, ent, out.get(), ws); !s) return s;
        platform::apply_archive_mode(target, ent.unix_mode);  // before the sync, which takes the mode along
        if (syncer) {
            syncer->add(std::move(out));
        } else if (::close(out.release()) != 0) {
            return fail(fmt::format("写入文件失败: {}", platform::os_error_text(errno)));
        }
    }
    if (syncer) {
        if (auto s = syncer->finish(); !s) return fail(fmt::format("写入文件失败: {}", s.error()));
    }
    return {};
}

}  // namespace quorvel::server
