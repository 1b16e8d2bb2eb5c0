/*
 * Builds and splits unsigned integers one byte at a time with shifts, so neither the host's byte
 * order nor the pointer's alignment matters. The templates take the byte count N, and the named
 * functions below fix it together with a type of the same width.
 */
#pragma once
// Fixed-width integers in byte buffers: big-endian for the mirroring protocol and the H.264
// length prefixes, little-endian for ZIP records. The caller checks the buffer's length.
#include <cstddef>
#include <cstdint>

namespace quorvel::binary {

template <class T, std::size_t N>
constexpr T read_be(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < N; ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

template <class T, std::size_t N>
constexpr T read_le(const std::uint8_t* p) {
    T v = 0;
    // Goes from the last byte to the first: 34 12 (hex) gives 0x1234. Testing before the decrement
    // lets the unsigned index stop after 0.
    for (std::size_t i = N; i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    return v;
}

template <std::size_t N>
constexpr void write_be(std::uint8_t* p, std::uint64_t v) {
    // With N = 2, 0x1234 is shifted by 8 for the first byte, 12, and by 0 for the second, 34; bits
    // above the N bytes are dropped.
    for (std::size_t i = 0; i < N; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
}

constexpr std::uint16_t read16be(const std::uint8_t* p) { return read_be<std::uint16_t, 2>(p); }
constexpr std::uint32_t read32be(const std::uint8_t* p) { return read_be<std::uint32_t, 4>(p); }
constexpr std::uint64_t read64be(const std::uint8_t* p) { return read_be<std::uint64_t, 8>(p); }

constexpr std::uint16_t read16le(const std::uint8_t* p) { return read_le<std::uint16_t, 2>(p); }
constexpr std::uint32_t read32le(const std::uint8_t* p) { return read_le<std::uint32_t, 4>(p); }
constexpr std::uint64_t read64le(const std::uint8_t* p) { return read_le<std::uint64_t, 8>(p); }

constexpr void write16be(std::uint8_t* p, std::uint16_t v) { write_be<2>(p, v); }
constexpr void write32be(std::uint8_t* p, std::uint32_t v) { write_be<4>(p, v); }
constexpr void write64be(std::uint8_t* p, std::uint64_t v) { write_be<8>(p, v); }

}  // namespace quorvel::binary
