// The command line of braid-connect and braid-forward: one table of options
// that both reads the arguments and writes the usage, so that the two cannot
// drift apart. An option's value follows it as the next argument or after
// "=" in the same one (--link=HOST:PORT). --help (-h) and --version come
// with every program; a refusal is one line on standard error and status 2.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct Option {
    std::string name;  // "--listen"
    std::string value; // its value's name in the usage ("[ADDR:]PORT"); empty: takes none
    std::string help;  // one sentence or so, wrapped in the usage
    // Takes the value ("" for an option without one): what is wrong with it,
    // or "" when it is taken.
    std::function<std::string(const std::string& value)> take;
};

// What a refusal says of required options left out, each named as in
// "--listen and --app-port are required"; "" when none is missing.
std::string missingRequired(const std::vector<std::string>& missing);

class CommandLine {
  public:
    // synopsis: the lines after "Usage: <program> " that show how the
    // options go together; notes: the text after the options, as it is.
    CommandLine(std::string program, std::string version, std::vector<std::string> synopsis,
                std::vector<Option> options, std::string notes);

    // Reads argv[1..] and gives every option its value, in order. The status
    // to exit with when the program stops here: 0 after --help or --version
    // (printed on standard output), 2 after a refusal (its line written);
    // nothing when the program goes on.
    std::optional<int> exitStatus(int argc, char* argv[]) const;

    // "<program>: <problem> (see --help)" on standard error; returns 2.
    int refuse(const std::string& problem) const;

    std::string usage() const;

  private:
    const Option* find(const std::string& name) const;

    std::string program;
    std::string version;
    std::vector<std::string> synopsis;
    std::vector<Option> options;
    std::string notes;
};

} // namespace tools
