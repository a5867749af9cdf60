/*
 * Appends JSON tokens to one string, where a single flag settles the commas at every depth. Values
 * and opening brackets go through separate(), which writes a comma if one is due; an opening
 * bracket or a key's colon clears the flag, and a closing bracket sets it again for the parent.
 * Callers must balance the brackets and write a key before each member's value.
 */
#include "json_writer.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at the start of bytes (1 to
// 4), or 0 when it is not one: overlong forms, surrogates and code points
// past U+10FFFF are not.
std::size_t sequenceLength(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
        // surrogate, U+D800 onwards.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the input gives 0 and is not
    // read past.
    if (bytes.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

void JsonWriter::separate() {
    if (comma)
        out += ',';
    comma = true;
}

void JsonWriter::open(char bracket) {
    separate();
    out += bracket;
    comma = false;
}

void JsonWriter::close(char bracket) {
    out += bracket;
    comma = true;
}

void JsonWriter::key(std::string_view name) {
    value(name);
    out += ':';
    comma = false;
}

void JsonWriter::value(std::uint64_t number) {
    separate();
    out += std::to_string(number);
}

void JsonWriter::value(bool flag) {
    separate();
    out += flag ? "true" : "false";
}

void JsonWriter::value(double number) {
    separate();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", number);
    out += text;
}

void JsonWriter::null() {
    separate();
    out += "null";
}

void JsonWriter::value(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    separate();
    out += '"';
    while (!bytes.empty()) {
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else if (const std::size_t length = sequenceLength(bytes); length > 0) {
            out.append(bytes.data(), length);
            bytes.remove_prefix(length);
            continue;
        } else {
            // Only one byte is replaced and scanning resumes at the next: E2 82 41 gives two
            // U+FFFD, then A.
            out += "\\ufffd";
        }
        bytes.remove_prefix(1);
    }
    out += '"';
}
