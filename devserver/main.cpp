// vornlet-devserver: a local stand-in for the hosted service (control API,
// terminal and sync endpoints) over one workspace directory.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "devserver/options.h"
#include "devserver/service.h"

int main(int argc, char** argv) {
    using namespace vornlet::devserver;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto opt = parseOptions(args);
    if (!opt) {
        std::cerr << "vornlet-devserver: " << opt.error().message() << "\n" << usageText();
        return 2;
    }
    if (opt->help) {
        std::cout << usageText();
        return 0;
    }
    std::optional<std::string> envKey;
    if (const char* v = std::getenv(kKeyVariable)) {
        envKey = v;
        // The terminal's shells inherit our environment; the key stays here.
        ::unsetenv(kKeyVariable);
    }
    if (auto st = loadKeys(*opt, envKey); !st) {
        std::cerr << "vornlet-devserver: " << st.error().message() << "\n";
        return 2;
    }
    try {
        return runServer(std::move(*opt));
    } catch (const std::exception& e) {
        std::cerr << "vornlet-devserver: " << e.what() << "\n";
        return 1;
    }
}
