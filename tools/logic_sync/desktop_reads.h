// Reads of the desktop that both automations share: attribute reads that live
// until the request's answer is written, application elements with their
// time-out, and the canonical path of the document that a window shows.
#pragma once

#include <velmarine/desktop.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmarine::logic_sync {

namespace dk = velmarine::desktop;

// Bounds of the automations' waits and menu searches.
constexpr double kPollInterval = 0.15;
constexpr int kFocusChecks = 20;
constexpr int kWaitChecks = 100;
constexpr unsigned kMenuDepthLimit = 5;

enum class EditedState { Edited, Clean, Undetermined };

const std::vector<dk::RunningApplication>& runningApplicationsInScope();
// Frees what the current request read (values, running-application records).
void endRequestScope();

const dk::Value* readAttribute(dk::Element* element, const char* attribute);
dk::Element* readElement(dk::Element* element, const char* attribute);
bool readTrue(dk::Element* element, const char* attribute);
bool textEquals(dk::Element* element, const char* attribute, const std::string& expected);
std::optional<double> readNumber(dk::Element* element, const char* attribute);
bool modifiersEqual(dk::Element* item, long modifiers);
const std::vector<dk::Element*>* readList(dk::Element* element, const char* attribute);
dk::Element* makeApplicationElement(int32_t pid);

std::optional<std::string> filePathOfURL(const std::string& url);
std::optional<std::string> canonicalDocument(const dk::Value* value);
std::optional<std::string> windowDocument(dk::Element* window);

// Brings the process forward, makes the window its main window and raises it, then checks up
// to kFocusChecks times, kPollInterval apart, and once more at the end whether `focused` holds
// for the application element. When it does, the element goes to *element (the caller releases
// it); otherwise it is released here and the answer is false.
bool bringWindowForward(const dk::RunningApplication& process, dk::Element* window,
                        const std::function<bool(dk::Element*)>& focused, dk::Element** element);

}  // namespace velmarine::logic_sync
