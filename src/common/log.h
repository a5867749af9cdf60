// Diagnostic lines on standard error. Each line is composed under the log's
// lock straight into the buffer of lines waiting, so lines from different
// threads (and from destructors running outside the strand) never
// interleave. Once the server runs, a writer thread of the log's own hands
// the lines to the kernel: the lines of a burst of handlers go to it in one
// batch when the burst is over (a hand-over queued on the strand behind the
// handlers that wrote them, or at once past 32 KiB), and it writes each batch
// whole, in order. A sink that does not keep up (a pipe nobody drains, a
// journal that falls behind) holds back only the writer: past
// bounds::kLogBufferBytes waiting, lines are dropped and counted, and a line
// saying how many follows the lines written before them.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

// Which lines the log carries: each level adds to the one before.
enum class LogLevel {
    Errors,   // failures: the listener's, the local application's, bad input
    Sessions, // session and link lifecycle, refusals, evictions
    Packets,  // every line, one per packet included
};

namespace logs {

// BRAID_LOG and BRAID_LOG_TIMESTAMPS, set by main before any thread exists
// (braid-connect and braid-forward keep the defaults).
inline LogLevel level = LogLevel::Packets;
inline bool timestamps = false;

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

// From now on the writer thread writes the lines: they wait for flush(), and
// schedule queues a call of it (on the strand), once per burst, with the
// log's lock held. Until then (start-up), lines are written as they come.
void startWriter(std::function<void()> schedule);
// Hands every line that waits to the writer.
void flush();
// Writes every line that waits, stops the writer, and writes lines as they
// come again (for lines written at exit).
void stopWriter();

// Lines dropped since start because the sink did not keep up.
std::uint64_t droppedLines();

// From now on every line goes to the end of *capture instead of standard
// error (a test's in-process server reads them there); nullptr writes them
// out again. Only while no writer runs.
void captureInto(std::string* capture);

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

// "2026-12-17T23:59:01.123456Z ": RFC 3339, UTC, microseconds.
constexpr std::size_t kTimestampWidth = 28;

inline char* putTwoDigits(char* at, unsigned value) {
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// The civil date of a count of days since 1970-01-01 (the proleptic
// Gregorian calendar in eras of 400 years): arithmetic only, where gmtime_r
// takes the time-zone lock on every line.
inline char* putTimestamp(char* at, const timespec& time) {
    const long long seconds = time.tv_sec;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153; // months from March
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2);
    const auto y = static_cast<unsigned>(year < 0 ? 0 : year > 9999 ? 9999 : year);
    at = putTwoDigits(at, y / 100);
    at = putTwoDigits(at, y % 100);
    *at++ = '-';
    at = putTwoDigits(at, month);
    *at++ = '-';
    at = putTwoDigits(at, day);
    *at++ = 'T';
    const auto secondOfDay = static_cast<unsigned>(rest);
    at = putTwoDigits(at, secondOfDay / 3600);
    *at++ = ':';
    at = putTwoDigits(at, secondOfDay / 60 % 60);
    *at++ = ':';
    at = putTwoDigits(at, secondOfDay % 60);
    *at++ = '.';
    auto micros = static_cast<unsigned>(time.tv_nsec / 1000);
    for (int i = 5; i >= 0; --i) {
        at[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    at += 6;
    *at++ = 'Z';
    *at++ = ' ';
    return at;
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

// One line, whatever the level: start-up lines and those of the levels below.
template <class... Pieces> void line(const Pieces&... pieces) {
    Line line;
    std::string& text = line.text;
    const std::size_t start = text.size();
    const bool stamped = timestamps;
    text.resize(start + (stamped ? kTimestampWidth : 0) + (widthOf(pieces) + ... + 1));
    char* end = text.data() + start;
    if (stamped) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        end = putTimestamp(end, now);
    }
    ((end = put(end, pieces)), ...);
    *end++ = '\n';
    text.resize(static_cast<std::size_t>(end - text.data()));
}

} // namespace logs

// A line below BRAID_LOG's level costs one comparison: nothing is formatted.

// Session and link lifecycle: opens, ends, refusals, evictions.
template <class... Pieces> void logLine(const Pieces&... pieces) {
    if (logs::level >= LogLevel::Sessions)
        logs::line(pieces...);
}

// One line per packet.
template <class... Pieces> void packetLine(const Pieces&... pieces) {
    if (logs::level >= LogLevel::Packets)
        logs::line(pieces...);
}

// Failures, at every level: the listener's, the local application's, and
// input that breaks the protocol.
template <class... Pieces> void errorLine(const Pieces&... pieces) {
    logs::line(pieces...);
}
