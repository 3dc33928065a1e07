// The guarded transaction on the project's files: digests, release, and the
// commit that swaps the staged file into place and keeps the previous data.
#pragma once

#include "answers.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmarine::logic_sync {

void closeFD(int& fd);

// Project state of either kind: "guard" and "commit".
Message stateOfProject(const std::string& projectPath, bool* open);

std::optional<std::string> digestFD(int fd);
Message releaseOperation(const nlohmann::json& request, const std::string& projectPath, bool* closed);
Message commitOperation(const nlohmann::json& request, const std::string& projectPath);

// File calls of the transaction. Tests swap single entries to make a call
// fail, or use `step` to change files between two steps of a commit.
struct FileCalls {
    int (*fsyncFile)(int fd);
    int (*exchange)(const char* first, const char* second);
    void (*step)(int finishedStep);
};
FileCalls& fileCalls();
FileCalls defaultFileCalls();

}  // namespace velmarine::logic_sync
