#include "internal/platform/env.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/platform/posix/errors.h"

namespace vornlet::platform {

namespace {

// The value, or nullopt when the variable is not set (an empty value is the
// empty text).
std::optional<std::string> lookupEnv(std::string_view name) {
    // getenv wants a terminated name; a name with NUL in it cannot be set.
    const std::string key(name);
    if (key.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::string getEnv(std::string_view name) { return lookupEnv(name).value_or(std::string()); }

base::Result<std::string> homeDir() {
    if (auto home = lookupEnv("HOME"); home && !home->empty()) {
        return *home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) {
            return base::fail(posix::errnoError("look up home directory", rc));
        }
        if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return base::fail(base::ErrorKind::NotFound, "home directory not known");
        }
        return std::string(found->pw_dir);
    }
}

base::Result<std::string> hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) {
        return base::fail(posix::errnoError("gethostname", errno));
    }
    buf[sizeof buf - 1] = '\0';
    return std::string(buf);
}

}  // namespace vornlet::platform
