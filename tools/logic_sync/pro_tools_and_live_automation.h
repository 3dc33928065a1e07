// Pro Tools and Ableton Live through the desktop layer, and the entry points
// that serve every kind of project and pass Logic Pro projects on.
#pragma once

#include "answers.h"
#include "desktop_reads.h"

#include <string>

namespace velmarine::logic_sync {

Message dawState(const std::string& projectPath, const dk::RunningApplication** process, dk::Element** window);
bool containsAX(dk::Element* element, const std::string& identifier, int depth);
dk::Element* dawMenu(dk::Element* element, const std::string& title, const std::string& cmdChar,
                     long modifiers, unsigned depth);
EditedState dawDirty(dk::Element* application, const std::string& projectPath);
bool dawFocusedProject(dk::Element* application, const std::string& projectPath);

// Every kind of project.
Message focusProject(const std::string& projectPath, dk::Element** element, bool* open);
Message saveProject(const std::string& projectPath, bool* open);
Message closeSavedProject(const std::string& projectPath, bool* closed);

}  // namespace velmarine::logic_sync
