#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace tools {

namespace {

constexpr std::size_t kWidth = 79;

// Words of text filled into lines of at most kWidth columns that start at
// column `indent`; the first line continues `line` as it is.
std::string filled(std::string line, std::size_t indent, const std::string& text) {
    std::string out;
    bool lineHasWords = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find_first_not_of(' ', at);
        if (start == std::string::npos)
            break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word: a line of 70 takes a word of 8 (79) but wraps one of
        // 9. Without lineHasWords, a word too long for the room would leave a blank line before
        // it; as it is, it overruns.
        if (lineHasWords && line.size() + 1 + word.size() > kWidth) {
            out += line + "\n";
            line.assign(indent, ' ');
            lineHasWords = false;
        }
        if (lineHasWords)
            line += " ";
        line += word;
        lineHasWords = true;
        at = end;
    }
    return out + line + "\n";
}

} // namespace

std::string missingRequired(const std::vector<std::string>& missing) {
    if (missing.empty())
        return "";
    std::string names = missing.front();
    for (std::size_t i = 1; i < missing.size(); ++i)
        names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return names + (missing.size() == 1 ? " is required" : " are required");
}

CommandLine::CommandLine(std::string program, std::string version,
                         std::vector<std::string> synopsis, std::vector<Option> options,
                         std::string notes)
    : program(std::move(program)), version(std::move(version)), synopsis(std::move(synopsis)),
      options(std::move(options)), notes(std::move(notes)) {}

// The pointer leads into options, so it lasts no longer than this object. Of two entries with one
// name, the first is found.
const Option* CommandLine::find(const std::string& name) const {
    for (const Option& option : options)
        if (option.name == name)
            return &option;
    return nullptr;
}

int CommandLine::refuse(const std::string& problem) const {
    std::fprintf(stderr, "%s: %s (see --help)\n", program.c_str(), problem.c_str());
    return 2;
}

std::optional<int> CommandLine::exitStatus(int argc, char* argv[]) const {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << usage();
            return 0;
        }
        if (argument == "--version") {
            std::cout << program << " " << version << "\n";
            return 0;
        }
        // "--name=value" is "--name value" in one argument.
        const std::size_t equals =
            argument.rfind("--", 0) == 0 ? argument.find('=') : argument.npos;
        const std::string name = argument.substr(0, equals);
        const Option* option = find(name);
        if (!option)
            return refuse(argument.rfind('-', 0) == 0 ? "unknown option " + name
                                                      : "unexpected argument " + argument);
        std::string value;
        if (option->value.empty()) {
            if (equals != argument.npos)
                return refuse(name + " takes no value");
        } else if (equals != argument.npos) {
            value = argument.substr(equals + 1);
            if (value.empty())
                return refuse("missing value after " + name + "=");
        } else {
            // No value starts with "--": that is the next option.
            if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)
                return refuse("missing value after " + argument);
            value = argv[++i];
        }
        const std::string problem = option->take(value);
        if (!problem.empty())
            return refuse(problem);
    }
    return std::nullopt;
}

std::string CommandLine::usage() const {
    std::string text;
    const std::string margin(program.size() + 8, ' ');
    for (std::size_t i = 0; i < synopsis.size(); ++i)
        text += (i == 0 ? "Usage: " + program + " " : margin) + synopsis[i] + "\n";
    text += "       " + program + " --help | -h | --version\n";
    std::size_t column = 0;
    for (const Option& option : options)
        column = std::max(column, option.name.size() + 1 + option.value.size());
    column += 2 + 3; // two spaces before, at least three after
    for (const Option& option : options) {
        std::string line = "  " + option.name;
        if (!option.value.empty())
            line += " " + option.value;
        line.resize(column, ' ');
        text += filled(line, column, option.help);
    }
    return text + notes;
}

} // namespace tools
