/*
 * String helpers for '/'-separated paths, a realpath-based canonical check, and the project kind
 * named by the extension of the last component. "als" marks an Ableton Live set and "ptx" a Pro
 * Tools session; any other path is treated as Logic Pro.
 */
#include "project_paths.h"

#include <climits>
#include <cstdlib>

namespace velmarine::logic_sync {

// Only ASCII A to Z change, and every other byte is kept, so UTF-8 text passes through unharmed.
std::string lowerASCII(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "a/b/Song.logicx" gives "Song.logicx"; a path without a slash is returned whole.
std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a" gives "/", "a/b" gives "a", and "b" gives the empty string.
std::string directoryPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// realpath with a buffer of the system's own path maximum.
std::optional<std::string> resolvedPath(const std::string& path) {
    // c_str would end the path at an embedded NUL and resolve a different, shorter path, so such a
    // path is refused.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char buffer[PATH_MAX];
    // realpath fails for a path that does not exist, so a missing file has no resolved form.
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// Canonical means realpath returns the very same string. "/a/../b" and paths through symbolic
// links are not canonical.
bool isCanonical(const std::string& path) {
    auto resolved = resolvedPath(path);
    return resolved && *resolved == path;
}

bool isAbleton(const std::string& projectPath) { return lowerExtension(projectPath) == "als"; }

std::string lowerExtension(const std::string& path) {
    const std::string last = lastComponent(path);
    // Only the last component is searched. "dir.als/x" has no extension, "Song.ALS" gives "als",
    // and a file named ".als" also gives "als".
    const size_t dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : lowerASCII(last.substr(dot + 1));
}

bool isDawProject(const std::string& projectPath) {
    const std::string ext = lowerExtension(projectPath);
    return ext == "als" || ext == "ptx";
}

}  // namespace velmarine::logic_sync
