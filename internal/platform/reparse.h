// What a Windows directory entry is, from its attributes and, for a reparse
// point, its tag. Pure and portable, so that every system can test it; only
// the Windows layer uses it.
#pragma once

#include <cstdint>

#include "internal/platform/tree.h"

namespace vornlet::platform {

// A link: a symbolic link, a junction, or any other reparse point that
// stands for another name (a "name surrogate"). Never followed.
[[nodiscard]] bool isLinkReparseTag(std::uint32_t tag) noexcept;

// The kind of an entry with these attributes (FILE_ATTRIBUTE_*) and, when it
// is a reparse point, this tag. Links are Symlink; the sockets, pipes and
// devices that the Linux subsystem keeps as reparse points, and device
// entries, are Other; reparse points that keep a file's own data elsewhere
// (deduplicated, in the cloud) are read as the file they hold.
[[nodiscard]] FileType windowsFileType(std::uint32_t attributes, std::uint32_t reparseTag) noexcept;

}  // namespace vornlet::platform
