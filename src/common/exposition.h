// The Prometheus text format, version 0.0.4, written one family at a time:
// its HELP and TYPE lines, then its samples. braid's /metrics and
// braid-connect's write their pages with it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class Exposition {
  public:
    // A limit given as this is written +Inf.
    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

    // room: about the page's size, made once.
    explicit Exposition(std::size_t room) { text.reserve(room); }

    void family(const char* name, const char* type, const char* help);
    void sample(const char* name, std::uint64_t value) { sample(name, "", std::to_string(value)); }
    void sample(const char* name, const std::string& labels, const std::string& value);

    // `<name>{version="..."} 1` and `<start>` in seconds since the epoch.
    void process(const char* name, const char* help, const char* version, const char* start,
                 const char* startHelp, std::chrono::system_clock::time_point started);
    // One family of counters, one sample per reason.
    template <std::size_t N>
    void reasons(const char* name, const char* help, const char* const (&labels)[N],
                 const std::array<std::uint64_t, N>& values) {
        family(name, "counter", help);
        for (std::size_t i = 0; i < N; ++i)
            sample(name, std::string("reason=\"") + labels[i] + "\"", std::to_string(values[i]));
    }
    // One family of counters, upstream and downstream.
    void directions(const char* name, const char* help, std::uint64_t upstream,
                    std::uint64_t downstream);
    void counter(const char* name, const char* help, std::uint64_t value);
    void gauge(const char* name, const char* help, std::uint64_t value);
    // A limit that may be absent (kUnlimited): +Inf then.
    void limit(const char* name, const char* help, std::size_t value);
    void seconds(const char* name, const char* help, double value);

    // A label value: backslash, double quote and line feed escaped.
    static std::string labelValue(const std::string& value);

    std::string take() { return std::move(text); }

  private:
    std::string text;
};
