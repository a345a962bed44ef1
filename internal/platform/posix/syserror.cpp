#include "internal/platform/syserror.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vornlet::platform {

namespace {

// The codes file operations meet; the rest are named by number.
constexpr std::array<std::pair<int, const char*>, 31> kNames = {{
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"}, {EIO, "EIO"},
    {ENXIO, "ENXIO"},         {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"}, {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},       {EXDEV, "EXDEV"},   {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},     {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"}, {ETXTBSY, "ETXTBSY"},
    {EFBIG, "EFBIG"},         {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"},
    {EMLINK, "EMLINK"},       {ELOOP, "ELOOP"},   {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOTEMPTY, "ENOTEMPTY"}, {EDQUOT, "EDQUOT"}, {ESTALE, "ESTALE"},
    {EOVERFLOW, "EOVERFLOW"}, {EINTR, "EINTR"},   {ENOTSUP, "ENOTSUP"},
    {ECANCELED, "ECANCELED"},
}};

}  // namespace

std::string sysErrorName(int code) {
    if (code == 0) {
        return {};
    }
    for (const auto& [value, name] : kNames) {
        if (value == code) {
            return name;
        }
    }
    return "errno " + std::to_string(code);
}

std::string sysErrorText(int code) { return code == 0 ? std::string() : std::string(std::strerror(code)); }

}  // namespace vornlet::platform
