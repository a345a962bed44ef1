// The command line. The input is split at NUL bytes into arguments, which
// is exactly what a process can receive.
#include <string>
#include <vector>

#include "cmd/vornlet/flags.h"
#include "fuzz/check.h"

using namespace vornlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (size == 0) {
        args.clear();
    }
    const std::string usage = cmd::flagUsage("vornlet");
    auto flags = cmd::parseFlags("vornlet", args);
    if (!flags) {
        const cmd::FlagExit& exit = flags.error();
        if (exit.status == 0) {
            fuzz::check(exit.text == usage, "-h and -help print only the usage text");
            return 0;
        }
        fuzz::check(exit.status == 2, "a malformed command line exits with status 2");
        fuzz::check(exit.text.ends_with("\n" + usage), "the usage text follows the message");
        const std::string_view line = std::string_view(exit.text).substr(0, exit.text.size() - usage.size() - 1);
        fuzz::check(line.starts_with("flag provided but not defined: -") || line == "flag needs an argument: -api" ||
                        line.starts_with("bad flag syntax: ") || line.starts_with("invalid boolean value "),
                    "a known message");
        return 0;
    }
    // What is left is a tail of the arguments, untouched.
    fuzz::check(flags->args.size() <= args.size(), "positional arguments come from the input");
    const std::size_t consumed = args.size() - flags->args.size();
    for (std::size_t i = 0; i < flags->args.size(); ++i) {
        fuzz::check(flags->args[i] == args[consumed + i], "positional arguments are the tail of the input");
    }
    // Parsing stops at the first non-flag, or just after "--".
    if (!flags->args.empty() && (consumed == 0 || args[consumed - 1] != "--")) {
        const std::string& first = flags->args.front();
        fuzz::check(first.size() < 2 || first[0] != '-', "the tail begins with a non-flag");
    }
    return 0;
}
