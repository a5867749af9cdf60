/*
 * Builds a metrics page by appending to one string, which take() finally moves out. The methods
 * for whole metrics write the family header first and then its samples; a caller using family and
 * sample directly has to keep that order itself. Names, help and labels are appended as given, so
 * escaping is up to whoever builds the labels.
 */
#include "exposition.h"

#include <cstdio>

void Exposition::family(const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

// labels is what goes between the braces, quotes included, such as direction="upstream"; when it
// is empty the braces are left out too.
void Exposition::sample(const char* name, const std::string& labels, const std::string& value) {
    text += name;
    if (!labels.empty())
        text += "{" + labels + "}";
    text += ' ';
    text += value;
    text += '\n';
}

void Exposition::process(const char* name, const char* help, const char* version, const char* start,
                         const char* startHelp, std::chrono::system_clock::time_point started) {
    family(name, "gauge", help);
    // A sample's value is a number, so the version travels as a label on a constant 1.
    sample(name, "version=\"" + labelValue(version) + "\"", "1");
    seconds(start, startHelp, std::chrono::duration<double>(started.time_since_epoch()).count());
}

void Exposition::directions(const char* name, const char* help, std::uint64_t upstream,
                            std::uint64_t downstream) {
    family(name, "counter", help);
    sample(name, "direction=\"upstream\"", std::to_string(upstream));
    sample(name, "direction=\"downstream\"", std::to_string(downstream));
}

void Exposition::counter(const char* name, const char* help, std::uint64_t value) {
    family(name, "counter", help);
    sample(name, value);
}

void Exposition::gauge(const char* name, const char* help, std::uint64_t value) {
    family(name, "gauge", help);
    sample(name, value);
}

void Exposition::limit(const char* name, const char* help, std::size_t value) {
    family(name, "gauge", help);
    // Written as a number, kUnlimited would show as the largest std::size_t, a huge but finite
    // limit.
    sample(name, "", value == kUnlimited ? "+Inf" : std::to_string(value));
}

void Exposition::seconds(const char* name, const char* help, double value) {
    family(name, "gauge", help);
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", value);
    sample(name, "", number);
}

std::string Exposition::labelValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        // The backslash goes in front and the character itself follows below; a line feed is
        // replaced whole, hence the continue.
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}
