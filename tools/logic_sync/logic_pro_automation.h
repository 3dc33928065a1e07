// Logic Pro through the desktop layer: find the window that shows the
// project, bring it forward, save it and close it, within bounded waits.
#pragma once

#include "answers.h"
#include "desktop_reads.h"

#include <string>

namespace velmarine::logic_sync {

enum class MenuMode { Save, Close };

Message projectState(const std::string& projectPath, const dk::RunningApplication** process,
                     dk::Element** window);
Message logicFocusProject(const std::string& projectPath, dk::Element** element, bool* open);
EditedState logicDirty(dk::Element* application, const std::string& projectPath);
dk::Element* menuCommand(dk::Element* element, MenuMode mode, unsigned depth);
Message logicSaveProject(const std::string& projectPath, bool* open);
Message logicCloseSavedProject(const std::string& projectPath, bool* closed);

}  // namespace velmarine::logic_sync
