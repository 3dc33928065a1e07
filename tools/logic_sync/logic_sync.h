// Functions of velmarine_logic_sync, declared for the tests.
#pragma once

#include <velmarine/desktop.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace velmarine::logic_sync {

namespace dk = velmarine::desktop;

// A message for the user, or nothing on success.
using Message = std::optional<std::string>;

enum class EditedState { Edited, Clean, Undetermined };
enum class MenuMode { Save, Close };

// Whole program: command line, locks and request loop. Answers go to `out`.
int runTool(int argc, const char* const argv[], std::FILE* in, std::FILE* out);

// The request's error code; cleared at the start of every request.
std::optional<std::string>& handoffCode();
// Frees what the current request read (values, running-application records).
void endRequestScope();

bool isDawProject(const std::string& projectPath);
std::string lowerExtension(const std::string& path);

std::optional<std::string> digestFD(int fd);
Message releaseOperation(const nlohmann::json& request, const std::string& projectPath, bool* closed);
Message commitOperation(const nlohmann::json& request, const std::string& projectPath);

std::optional<std::string> canonicalDocument(const dk::Value* value);
Message projectState(const std::string& projectPath, const dk::RunningApplication** process,
                     dk::Element** window);
Message logicFocusProject(const std::string& projectPath, dk::Element** element, bool* open);
EditedState logicDirty(dk::Element* application, const std::string& projectPath);
dk::Element* menuCommand(dk::Element* element, MenuMode mode, unsigned depth);
Message logicSaveProject(const std::string& projectPath, bool* open);
Message logicCloseSavedProject(const std::string& projectPath, bool* closed);

Message dawState(const std::string& projectPath, const dk::RunningApplication** process, dk::Element** window);
bool containsAX(dk::Element* element, const std::string& identifier, int depth);
dk::Element* dawMenu(dk::Element* element, const std::string& title, const std::string& cmdChar,
                     long modifiers, unsigned depth);
EditedState dawDirty(dk::Element* application, const std::string& projectPath);
bool dawFocusedProject(dk::Element* application, const std::string& projectPath);
Message focusProject(const std::string& projectPath, dk::Element** element, bool* open);
Message saveProject(const std::string& projectPath, bool* open);
Message closeSavedProject(const std::string& projectPath, bool* closed);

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
