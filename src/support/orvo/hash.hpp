// The digest of a file's content: XXH64 (seed 0), a fast non-cryptographic
// 64-bit hash, written from its published algorithm. It tells whether a file
// is still the one that was read, not whether anybody tampered with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

namespace xxh64_detail {

inline constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull, prime2 = 0xC2B2AE3D27D4EB4Full,
                               prime3 = 0x165667B19E3779F9ull, prime4 = 0x85EBCA77C2B2AE63ull,
                               prime5 = 0x27D4EB2F165667C5ull;

inline std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// Little-endian reads, whatever the machine's byte order.
inline std::uint64_t read64(const unsigned char *p) {
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | p[i];
    return x;
}

inline std::uint64_t read32(const unsigned char *p) {
    return (std::uint64_t) p[0] | (std::uint64_t) p[1] << 8 | (std::uint64_t) p[2] << 16 | (std::uint64_t) p[3] << 24;
}

inline std::uint64_t accumulate(std::uint64_t accumulator, std::uint64_t lane) {
    return rotate(accumulator + lane * prime2, 31) * prime1;
}

inline std::uint64_t merge(std::uint64_t hash, std::uint64_t accumulator) {
    return (hash ^ accumulate(0, accumulator)) * prime1 + prime4;
}

}  // namespace xxh64_detail

// XXH64 of `data` with seed 0.
inline std::uint64_t xxh64(std::string_view data) {
    using namespace xxh64_detail;
    const auto *p = (const unsigned char *) data.data();
    const unsigned char *const end = p + data.size();
    std::uint64_t hash;
    if (data.size() >= 32) {
        std::uint64_t v1 = prime1 + prime2, v2 = prime2, v3 = 0, v4 = 0 - prime1;
        for (; end - p >= 32; p += 32) {
            v1 = accumulate(v1, read64(p));
            v2 = accumulate(v2, read64(p + 8));
            v3 = accumulate(v3, read64(p + 16));
            v4 = accumulate(v4, read64(p + 24));
        }
        hash = rotate(v1, 1) + rotate(v2, 7) + rotate(v3, 12) + rotate(v4, 18);
        hash = merge(merge(merge(merge(hash, v1), v2), v3), v4);
    } else {
        hash = prime5;
    }
    hash += (std::uint64_t) data.size();
    for (; end - p >= 8; p += 8)
        hash = rotate(hash ^ accumulate(0, read64(p)), 27) * prime1 + prime4;
    if (end - p >= 4) {
        hash = rotate(hash ^ read32(p) * prime1, 23) * prime2 + prime3;
        p += 4;
    }
    for (; p < end; ++p)
        hash = rotate(hash ^ *p * prime5, 11) * prime1;
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}

// The digest of a content as the comment document records it: the name of
// the algorithm, ":", and the hash in 16 lower-case hexadecimal digits
// ("xxh64:ef46db3751d8e999" for the empty content).
inline std::string content_digest(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t hash = xxh64(data);
    std::string text = "xxh64:0000000000000000";
    for (std::size_t i = text.size(); hash; hash >>= 4)
        text[--i] = digits[hash & 15];
    return text;
}

}  // namespace orvo
