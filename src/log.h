// Diagnostic lines on standard error. Each line is composed in memory and
// handed to the kernel whole, so lines from different threads (and from
// destructors running outside the strand) never interleave. Once the server
// runs, the lines of a burst of handlers wait in one buffer and leave in one
// write when the burst is over (or once the buffer passes 32 KiB): a flush
// is queued on the strand behind the handlers that wrote them, so nothing
// waits once the process is idle.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace logs {

void writeLine(std::string& line);

// From now on lines wait for flush(); schedule queues a call of it (on the
// strand) and is called once per burst, with the log's lock held.
void deferTo(std::function<void()> schedule);
// Writes every line that waits, in order.
void flush();

// Outside bytes (a client's certificate name) in double quotes, each byte
// that is not printable ASCII, and each quote and backslash, as \xHH: a line
// stays one line of text whatever the client sent, and reads back unambiguous.
std::string quoted(std::string_view bytes);

inline void append(std::string& out, std::string_view text) {
    out.append(text);
}
inline void append(std::string& out, const char* text) {
    out.append(text);
}
inline void append(std::string& out, const std::string& text) {
    out.append(text);
}

template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
void append(std::string& out, T value) {
    char digits[24];
    // Widen so that 8-bit values print as numbers, never as characters.
    using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
    auto result = std::to_chars(digits, digits + sizeof digits, static_cast<Wide>(value));
    out.append(digits, result.ptr);
}

template <class... Pieces> void line(const Pieces&... pieces) {
    thread_local std::string text;
    text.clear();
    (append(text, pieces), ...);
    text.push_back('\n');
    writeLine(text);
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
