#include <cstdio>
#include <cstdlib>

#include "fuzz/check.h"

namespace vornlet::fuzz {

void propertyFailed(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace vornlet::fuzz
