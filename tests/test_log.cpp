// Log lines are composed in place: every piece must come out exactly as the
// standard library would print it, at every digit count.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

template <class Piece> std::string printed(const Piece& piece) {
    std::string text(logs::widthOf(piece), '#');
    char* end = logs::put(text.data(), piece);
    EXPECT_LE(end - text.data(), static_cast<std::ptrdiff_t>(text.size()));
    text.resize(static_cast<std::size_t>(end - text.data()));
    return text;
}

TEST(LogPieces, UnsignedNumbersAtEveryDigitCount) {
    std::uint64_t power = 1;
    for (int digits = 1; digits <= 10; ++digits, power *= 10) {
        for (std::uint64_t value : {power - 1, power, power + 1, power * 10 - 1}) {
            if (value > std::numeric_limits<std::uint32_t>::max())
                continue;
            const auto narrow = static_cast<std::uint32_t>(value);
            EXPECT_EQ(printed(narrow), std::to_string(narrow));
        }
    }
    EXPECT_EQ(printed(std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ(printed(std::uint16_t{65535}), "65535");
    EXPECT_EQ(printed(std::uint8_t{200}), "200"); // a number, not a character
}

TEST(LogPieces, WideSignedTextAndLiterals) {
    EXPECT_EQ(printed(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(printed(std::numeric_limits<std::size_t>::max()), "18446744073709551615");
    EXPECT_EQ(printed(-7), "-7");
    EXPECT_EQ(printed("] onProxyPacket, id: "), "] onProxyPacket, id: ");
    const char* pointer = "held back for too long";
    EXPECT_EQ(printed(pointer), "held back for too long");
    EXPECT_EQ(printed(std::string("End of file")), "End of file");
}

} // namespace
