// The content digest: XXH64 against the published algorithm's reference
// values, through every path of its tail.
#include "check.hpp"

#include "orvo/hash.hpp"

#include <cstdint>
#include <string>
#include <utility>

using namespace std::string_literals;

// Byte i of the data is (i * 131 + 7) & 255, so byte 0 is 7 and byte 1 is 138; every length below
// hashes a prefix of this one string.
TEST(xxh64_gives_the_reference_values_for_every_length_of_tail) {
    std::string data;
    for (int i = 0; i < 1100; ++i)
        data.push_back((char) ((i * 131 + 7) & 255));
    // The values of the reference implementation for the first n bytes.
    const std::pair<std::size_t, std::uint64_t> expected[] = {
        {0, 0xef46db3751d8e999ull},    {1, 0xa96c7f0ce858bbb7ull},  {3, 0xbed43740ee6332bbull},
        {4, 0xfa212ae44b3bb23dull},    {7, 0x2744460dd675d2c0ull},  {8, 0x994b676b71ce94ddull},
        {15, 0x09e6451ed2ff8b1dull},   {31, 0x6711d55e306b5d8full}, {32, 0x07f7b8e3bc5d6e25ull},
        {33, 0x09f85eeb4e1cbe9full},   {39, 0xb13c137a0fb701c3ull}, {47, 0x79bd9d6dd8c15570ull},
        {63, 0xb7c9968c066cb6a5ull},   {64, 0x50d4159a0411632eull}, {100, 0x9ddada11d3dc2d8full},
        {1027, 0x62268d1397158f64ull},
    };
    // Each length takes a view of the first bytes without copying; length 0 hashes the empty
    // input, and 32 and 64 end on whole 32-byte stripes.
    for (const auto &[size, hash] : expected)
        CHECK_EQ(orvo::xxh64(std::string_view(data).substr(0, size)), hash);
    CHECK_EQ(orvo::xxh64("abc"), 0x44bc2cf5ad770999ull);
}

TEST(the_digest_names_its_algorithm_and_keeps_leading_zeros) {
    // The empty input gives the same value as the length-0 reference above, written after the
    // algorithm's name in lowercase hex.
    CHECK_EQ(orvo::content_digest(""), "xxh64:ef46db3751d8e999"s);
    std::string data;
    for (int i = 0; i < 15; ++i)
        data.push_back((char) ((i * 131 + 7) & 255));
    // The 15-byte prefix hashes to a value whose first hex digit is 0; the digest keeps it, giving
    // 16 digits.
    CHECK_EQ(orvo::content_digest(data), "xxh64:09e6451ed2ff8b1d"s);
}
