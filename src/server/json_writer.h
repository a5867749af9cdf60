// JSON text built in one string: objects, arrays, numbers, strings. Commas
// go where they belong; strings are escaped, and bytes that are not UTF-8
// (a certificate name is outside input) become U+FFFD, so that the text
// always parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class JsonWriter {
  public:
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The name of the object member whose value comes next.
    void key(std::string_view name);

    void value(std::uint64_t number);
    void value(bool flag);
    // Fixed point, three decimals.
    void value(double number);
    void value(std::string_view bytes);
    void value(const char* bytes) { value(std::string_view(bytes)); }
    void null();

    const std::string& text() const { return out; }
    std::string take() { return std::move(out); }

  private:
    void open(char bracket);
    void close(char bracket);
    void separate();

    std::string out;
    bool comma = false; // a value was written: the next one needs a comma first
};
