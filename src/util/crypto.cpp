/*
 * Encodes bytes as base64 or lowercase hex and computes SHA-256 with OpenSSL, for bytes in memory
 * or for a file. A failed in-memory digest throws, while a file that cannot be opened or read
 * gives the system's error text as a result.
 */
#include "util/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/platform.hpp"

namespace quorvel::crypto {

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    // Four characters for each group of three bytes, a partial one included: 4 bytes give two
    // groups and 8 characters.
    std::string out(4 * ((size + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; feed large inputs in whole 3-byte groups.
    constexpr std::size_t kStep = 3 * (1u << 26);
    std::size_t in = 0, o = 0;
    while (in < size) {
        std::size_t n = std::min(kStep, size - in);
        // Only the last chunk can have a length not divisible by three, so padding appears just at
        // the end. The NUL that each call appends is overwritten by the next chunk or falls on the
        // string's own terminator.
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o), data + in, static_cast<int>(n));
        o += static_cast<std::size_t>(w);
        in += n;
    }
    out.resize(o);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0x3f becomes "3f".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    auto h = sha256(bytes);
    return to_hex(h.data(), h.size());
}

Result<std::string> sha256_file(const std::filesystem::path& file) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(platform::os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // The file passes through this 1 MiB buffer piece by piece, so its size does not determine the
    // memory used.
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        // A read interrupted by a signal is repeated; no data was consumed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(platform::os_error_text(errno));
        // Zero is the end of the file; an empty file gives the digest of no bytes.
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return to_hex(md, len);
}

}  // namespace quorvel::crypto
