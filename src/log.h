// Diagnostic lines on standard error. Each line is composed under the log's
// lock straight into the buffer of lines waiting and handed to the kernel
// whole, so lines from different threads (and from destructors running
// outside the strand) never interleave. Once the server
// runs, the lines of a burst of handlers wait in one buffer and leave in one
// write when the burst is over (or once the buffer passes 32 KiB): a flush
// is queued on the strand behind the handlers that wrote them, so nothing
// waits once the process is idle.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace logs {

// A line being composed: the log's lock is held from construction to
// destruction, and the text goes straight into the buffer of lines waiting.
class Line {
  public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::string& text;

  private:
    std::size_t start;
    int exceptions;
};

// From now on lines wait for flush(); schedule queues a call of it (on the
// strand) and is called once per burst, with the log's lock held.
void deferTo(std::function<void()> schedule);
// Writes every line that waits, in order.
void flush();

// Outside bytes (a client's certificate name) in double quotes, each byte
// that is not printable ASCII, and each quote and backslash, as \xHH: a line
// stays one line of text whatever the client sent, and reads back unambiguous.
inline std::string quoted(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            text.push_back(c);
        } else {
            text += "\\x";
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0x0F]);
        }
    }
    text.push_back('"');
    return text;
}

// Each piece of a line is written in place: room for the longest the line
// can be is made once, then cut back to what was written.
template <class Piece> constexpr bool isLiteral() {
    return std::is_array_v<Piece> && std::is_same_v<std::remove_extent_t<Piece>, char>;
}

template <class Piece> std::size_t widthOf(const Piece& piece) {
    if constexpr (isLiteral<Piece>())
        return std::extent_v<Piece> - 1;
    else if constexpr (std::is_integral_v<Piece>)
        return 20;
    else
        return std::string_view(piece).size();
}

// Digits of value: compares, not divisions (five numbers go into every
// packet's line).
inline int decimalDigits(std::uint32_t value) {
    if (value < 100000) {
        if (value < 100)
            return value < 10 ? 1 : 2;
        if (value < 10000)
            return value < 1000 ? 3 : 4;
        return 5;
    }
    if (value < 10000000)
        return value < 1000000 ? 6 : 7;
    if (value < 1000000000)
        return value < 100000000 ? 8 : 9;
    return 10;
}

// Ids, sizes and ports, the numbers of every per-packet line: two digits at
// a time, right to left.
inline char* putDecimal(char* at, std::uint32_t value) {
    static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324"
                                     "25262728293031323334353637383940414243444546474849"
                                     "50515253545556575859606162636465666768697071727374"
                                     "75767778798081828384858687888990919293949596979899";
    char* end = at + decimalDigits(value);
    char* out = end;
    while (value >= 100) {
        const std::uint32_t pair = (value % 100) * 2;
        value /= 100;
        *--out = kPairs[pair + 1];
        *--out = kPairs[pair];
    }
    if (value >= 10) {
        *--out = kPairs[value * 2 + 1];
        *--out = kPairs[value * 2];
    } else {
        *--out = static_cast<char>('0' + value);
    }
    return end;
}

template <class Piece> char* put(char* at, const Piece& piece) {
    if constexpr (isLiteral<Piece>()) {
        std::memcpy(at, piece, std::extent_v<Piece> - 1);
        return at + std::extent_v<Piece> - 1;
    } else if constexpr (std::is_unsigned_v<Piece> && sizeof(Piece) <= 4) {
        return putDecimal(at, piece);
    } else if constexpr (std::is_integral_v<Piece>) {
        // Widen so that 8-bit values print as numbers, never as characters.
        using Wide = std::conditional_t<std::is_signed_v<Piece>, long long, unsigned long long>;
        return std::to_chars(at, at + 20, static_cast<Wide>(piece)).ptr;
    } else {
        const std::string_view text(piece);
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    }
}

template <class... Pieces> void line(const Pieces&... pieces) {
    Line line;
    std::string& text = line.text;
    const std::size_t start = text.size();
    text.resize(start + (widthOf(pieces) + ... + 1));
    char* end = text.data() + start;
    ((end = put(end, pieces)), ...);
    *end++ = '\n';
    text.resize(static_cast<std::size_t>(end - text.data()));
}

} // namespace logs

// Progress and per-object error lines.
template <class... Pieces> void logLine(const Pieces&... pieces) {
    logs::line(pieces...);
}

// Listener failures and a session's connection-setup failures.
template <class... Pieces> void errorLine(const Pieces&... pieces) {
    logs::line(pieces...);
}
