// What a path says: its parts, its canonical form, and the kind of project
// that its extension names.
#pragma once

#include <optional>
#include <string>

namespace velmarine::logic_sync {

std::string lowerASCII(std::string s);
bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
std::string lastComponent(const std::string& path);
std::string directoryPart(const std::string& path);
std::optional<std::string> resolvedPath(const std::string& path);
bool isCanonical(const std::string& path);

std::string lowerExtension(const std::string& path);
// A Pro Tools session or an Ableton Live set; anything else is a Logic Pro project.
bool isDawProject(const std::string& projectPath);
bool isAbleton(const std::string& projectPath);

}  // namespace velmarine::logic_sync
