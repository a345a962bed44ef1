#include "internal/sync/paths.h"

#include <array>
#include <atomic>

#include "internal/base/strings.h"
#include "internal/platform/process.h"

namespace vornlet::sync {

namespace {

// Every entry of the list and the marker are ASCII, so folding ASCII case is
// all a case-blind file system asks for here.
bool startsWith(std::string_view s, std::string_view prefix, const platform::NameRules& rules) {
    return s.size() >= prefix.size() &&
           (rules.foldCase ? base::equalFold(s.substr(0, prefix.size()), prefix) : s.starts_with(prefix));
}

}  // namespace

namespace {

// The first characters of the list's entries, case folded: most paths
// begin with none of them and are settled by one look-up (the list is
// checked for every path of the scan, the index and the manifest).
constexpr std::array<bool, 256> kExcludeStarts = [] {
    std::array<bool, 256> starts{};
    for (std::string_view entry : kDefaultExcludes) {
        starts[static_cast<unsigned char>(base::lowerAscii(entry.front()))] = true;
    }
    return starts;
}();

}  // namespace

bool DefaultExcluded(std::string_view relative, const platform::NameRules& rules) {
    if (relative.empty()) {
        return false;
    }
    const char first = rules.foldCase ? base::lowerAscii(relative.front()) : relative.front();
    if (!kExcludeStarts[static_cast<unsigned char>(first)]) {
        return false;
    }
    for (std::string_view entry : kDefaultExcludes) {
        if (entry.ends_with('/')) {
            if (startsWith(relative, entry, rules)) {
                return true;
            }
            entry.remove_suffix(1);
        } else if (entry.find('/') == std::string_view::npos) {
            if (startsWith(relative, entry, rules)) {
                return true;
            }
            continue;
        }
        // A directory entry without its '/' stands for a top-level file of
        // that name; a single file's entry matches that file alone, not
        // "config.json.bak" beside it.
        if (relative.size() == entry.size() && startsWith(relative, entry, rules)) {
            return true;
        }
    }
    return false;
}

bool isTempName(std::string_view path, const platform::NameRules& rules) {
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return startsWith(base, kTempMarker, rules);
}

bool isCanonicalSyncPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') {
        return false;
    }
    if (path.find('\0') != std::string_view::npos) {
        return false;
    }
    // "C:", "C:x": a drive, absolute or relative to that drive's own
    // working directory on Windows.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool scannablePath(std::string_view path, const platform::NameRules& rules) {
    return isCanonicalSyncPath(path) && base::validUtf8(path) && !DefaultExcluded(path, rules) &&
           !isTempName(path, rules);
}

std::string_view refusedElement(std::string_view path, const platform::NameRules& rules) {
    std::string_view why;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        why = platform::whyNotAName(path.substr(start, slash - start), rules);
        if (!why.empty() || slash == std::string_view::npos) {
            return why;
        }
        start = slash + 1;
    }
}

std::string_view whyNotIndexed(std::string_view path, const platform::NameRules& rules) {
    if (!isCanonicalSyncPath(path)) {
        return "名称不是各系统通用的相对路径（以盘符开头，或以斜杠或反斜杠分开后有空的、“.” 或 “..” 部分）";
    }
    if (!base::validUtf8(path)) {
        return "名称不是有效的 UTF-8";
    }
    if (DefaultExcluded(path, rules)) {
        return "在默认排除的名单里";
    }
    if (isTempName(path, rules)) {
        return "名称是同步用的临时文件名";
    }
    return refusedElement(path, rules);
}

std::string_view whyNotIndexedDir(std::string_view dir, const platform::NameRules& rules) {
    // Judged as a file in it would be, under a name no rule refuses.
    std::string inside(dir);
    inside += "/x";
    return whyNotIndexed(inside, rules);
}

std::string newTempName(std::string_view kind) {
    static std::atomic<unsigned long> sequence{0};
    std::string name(kTempMarker);
    name += kind;
    name.push_back('.');
    name += std::to_string(platform::processId());
    name.push_back('.');
    name += std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    return name;
}

namespace {

// Consumes a run of decimal digits at the front of `s`; false when there is none.
bool takeNumber(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        ++n;
    }
    s.remove_prefix(n);
    return n > 0;
}

}  // namespace

bool isOurTempName(std::string_view name) {
    if (!name.starts_with(kTempMarker)) {
        return false;
    }
    name.remove_prefix(kTempMarker.size());
    bool kindMatched = false;
    for (std::string_view kind : {kTempKindDownload, kTempKindHold}) {
        if (name.starts_with(kind) && name.substr(kind.size()).starts_with('.')) {
            name.remove_prefix(kind.size() + 1);
            kindMatched = true;
            break;
        }
    }
    if (!kindMatched || !takeNumber(name) || !name.starts_with('.')) {
        return false;
    }
    name.remove_prefix(1);
    return takeNumber(name) && name.empty();
}

}  // namespace vornlet::sync
