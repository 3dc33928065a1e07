#include "desktop_reads.h"

#include "project_paths.h"

#include <deque>
#include <vector>

namespace velmarine::logic_sync {

namespace {

constexpr float kMessagingTimeout = 2.0f;

// ---- Release scope: what a request reads lives until its answer is written.

std::deque<dk::Value>& scopeValues() {
    static std::deque<dk::Value> values;
    return values;
}

std::deque<std::vector<dk::RunningApplication>>& scopeApplications() {
    static std::deque<std::vector<dk::RunningApplication>> applications;
    return applications;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const std::vector<dk::RunningApplication>& runningApplicationsInScope() {
    scopeApplications().push_back(dk::runningApplications());
    return scopeApplications().back();
}

// A read that fails counts as a missing value.
const dk::Value* readAttribute(dk::Element* element, const char* attribute) {
    if (!element) return nullptr;
    dk::Value value;
    if (dk::copyAttributeValue(element, attribute, value) != dk::AXSuccess) return nullptr;
    scopeValues().push_back(std::move(value));
    return &scopeValues().back();
}

dk::Element* readElement(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    return v && v->kind == dk::ValueKind::Element ? v->element : nullptr;
}

bool readTrue(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    return v && v->kind == dk::ValueKind::Boolean && v->boolean;
}

bool textEquals(dk::Element* element, const char* attribute, const std::string& expected) {
    const dk::Value* v = readAttribute(element, attribute);
    return v && v->kind == dk::ValueKind::Text && v->text == expected;
}

// Numbers and booleans both read as numbers, as number objects do on the platform.
// Kept as read: a fraction is not zero, and no value is cast to an integer type
// that it may not fit.
std::optional<double> readNumber(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    if (!v) return std::nullopt;
    if (v->kind == dk::ValueKind::Number) return v->number;
    if (v->kind == dk::ValueKind::Boolean) return v->boolean ? 1.0 : 0.0;
    return std::nullopt;
}

// A missing modifiers value reads as 0; one that is not exactly the asked integer differs.
bool modifiersEqual(dk::Element* item, long modifiers) {
    return readNumber(item, "AXMenuItemCmdModifiers").value_or(0.0) == static_cast<double>(modifiers);
}

const std::vector<dk::Element*>* readList(dk::Element* element, const char* attribute) {
    const dk::Value* v = readAttribute(element, attribute);
    return v && v->kind == dk::ValueKind::List ? &v->elements : nullptr;
}

dk::Element* makeApplicationElement(int32_t pid) {
    dk::Element* app = dk::createApplicationElement(pid);
    dk::setMessagingTimeout(app, kMessagingTimeout);
    return app;
}

// The path of a file URL, percent escapes decoded; none for anything else.
std::optional<std::string> filePathOfURL(const std::string& url) {
    if (url.size() < 5 || lowerASCII(url.substr(0, 5)) != "file:") return std::nullopt;
    std::string rest = url.substr(5);
    const size_t end = rest.find_first_of("?#");
    if (end != std::string::npos) rest.resize(end);
    // Whatever the host, the path is what the platform's URL gives as the file's path.
    if (startsWith(rest, "//")) {
        const size_t slash = rest.find('/', 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            if (i + 2 >= rest.size()) return std::nullopt;
            const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            path += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;   // not a valid URL character
        } else {
            path += static_cast<char>(c);
        }
    }
    return path;
}

std::optional<std::string> windowDocument(dk::Element* window) {
    return canonicalDocument(readAttribute(window, "AXDocument"));
}

void endRequestScope() {
    scopeValues().clear();
    scopeApplications().clear();
}

std::optional<std::string> canonicalDocument(const dk::Value* value) {
    if (!value || value->kind != dk::ValueKind::Text) return std::nullopt;
    auto path = filePathOfURL(value->text);
    if (!path) return std::nullopt;
    return resolvedPath(*path);
}

bool bringWindowForward(const dk::RunningApplication& process, dk::Element* window,
                        const std::function<bool(dk::Element*)>& focused, dk::Element** element) {
    dk::Element* app = makeApplicationElement(process.processIdentifier);
    dk::activateApplication(process.processIdentifier, dk::ActivateIgnoringOtherApps);
    dk::setAttributeValue(window, "AXMain", dk::Value::ofBool(true));
    dk::performAction(window, "AXRaise");
    for (int i = 0; i < kFocusChecks; ++i) {
        if (focused(app)) break;
        dk::sleepSeconds(kPollInterval);
    }
    if (focused(app)) {
        *element = app;
        return true;
    }
    dk::releaseApplicationElement(app);
    return false;
}

}  // namespace velmarine::logic_sync
