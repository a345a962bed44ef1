#include "internal/platform/reparse.h"

namespace vornlet::platform {

namespace {

// The values of the system's headers, spelled out so that this compiles
// everywhere.
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeDevice = 0x40;
constexpr std::uint32_t kAttributeReparsePoint = 0x400;
constexpr std::uint32_t kTagMountPoint = 0xA0000003;  // a junction
constexpr std::uint32_t kTagSymlink = 0xA000000C;
constexpr std::uint32_t kNameSurrogateBit = 0x20000000;
// What the Linux subsystem makes for a socket, a FIFO, and a character or
// block device.
constexpr std::uint32_t kTagAfUnix = 0x80000023;
constexpr std::uint32_t kTagLxFifo = 0x80000024;
constexpr std::uint32_t kTagLxChr = 0x80000025;
constexpr std::uint32_t kTagLxBlk = 0x80000026;

}  // namespace

bool isLinkReparseTag(std::uint32_t tag) noexcept {
    return tag == kTagSymlink || tag == kTagMountPoint || (tag & kNameSurrogateBit) != 0;
}

FileType windowsFileType(std::uint32_t attributes, std::uint32_t reparseTag) noexcept {
    if ((attributes & kAttributeReparsePoint) != 0) {
        if (isLinkReparseTag(reparseTag)) {
            return FileType::Symlink;
        }
        if (reparseTag == kTagAfUnix || reparseTag == kTagLxFifo || reparseTag == kTagLxChr ||
            reparseTag == kTagLxBlk) {
            return FileType::Other;
        }
    }
    if ((attributes & kAttributeDirectory) != 0) {
        return FileType::Directory;
    }
    if ((attributes & kAttributeDevice) != 0) {
        return FileType::Other;
    }
    return FileType::Regular;
}

}  // namespace vornlet::platform
