// velmarine_au_parameters TYPE SUBTYPE MANUFACTURER
//
// Opens the one installed Audio Unit with the given four-character codes and prints
// the parameters of its global scope as one line of compact JSON on standard output.
// Any failure is one short line on standard error and exit status 1.

#include <velmarine/component.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Test builds shorten the wait so that the deadline can be reached quickly.
#ifndef VELMARINE_AU_WAIT_SECONDS
#define VELMARINE_AU_WAIT_SECONDS 30.0
#endif

namespace {

// Parameter values are 32-bit floats; keeping them as floats prints each one in the
// shortest form that reads back to the same float.
using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

constexpr double kWaitSeconds = VELMARINE_AU_WAIT_SECONDS;
constexpr double kSliceSeconds = 0.05;
constexpr size_t kNameFieldBytes = sizeof(VmcParameterInfo::name);

// Shared by the waiting main thread and the completion handler; held by both, so a
// completion that arrives after the wait gave up still writes into live storage.
struct InstantiationResult {
    VmcInstance instance = nullptr;
    VmcStatus status = 0;
    std::atomic<bool> done{false};
};

void completionHandler(const std::shared_ptr<InstantiationResult>& result, VmcInstance instance, VmcStatus status)
{
    result->instance = instance;
    result->status = status;
    result->done.store(true, std::memory_order_release);
}

uint32_t fourCharCode(const char* text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const unsigned char* bytes, size_t length)
{
    size_t i = 0;
    while (i < length) {
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t size;
        uint32_t codePoint;
        uint32_t smallest;
        if ((lead & 0xE0) == 0xC0) {
            size = 2;
            codePoint = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            size = 3;
            codePoint = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            size = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;
        }
        if (length - i < size)
            return false;
        for (size_t k = 1; k < size; ++k) {
            unsigned char next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += size;
    }
    return true;
}

std::string parameterName(const VmcParameterInfo& info)
{
    if ((info.flags & kVmcParameterFlagHasCFNameString) != 0 && info.cfNameString != nullptr) {
        std::string name = vmcStringCopyUTF8(&info.cfNameString->base).value_or(std::string());
        // The unit hands over its reference only when it says so.
        if ((info.flags & kVmcParameterFlagCFNameRelease) != 0)
            vmcRelease(&info.cfNameString->base);
        return name;
    }
    size_t length = strnlen(info.name, kNameFieldBytes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(info.name);
    if (!isValidUTF8(bytes, length))
        return std::string();
    return std::string(info.name, length);
}

// Adds "items" when the unit gives the value strings of an indexed parameter. A value
// that is not text cannot be written as JSON and spoils the encoding.
void addValueStrings(VmcInstance unit, uint32_t parameterID, Json& parameter, bool& encodable)
{
    VmcTypeRef strings = nullptr;
    uint32_t size = sizeof(strings);
    if (vmcUnitGetProperty(unit, kVmcPropertyParameterValueStrings, kVmcScopeGlobal, parameterID, &strings, &size)
            != kVmcNoErr
        || strings == nullptr || vmcGetTypeID(strings) != kVmcArrayTypeID)
        return;
    auto* array = reinterpret_cast<VmcArray>(strings);
    Json items = Json::array();
    for (size_t i = 0; i < vmcArrayGetCount(array); ++i) {
        std::optional<std::string> text = vmcStringCopyUTF8(vmcArrayGetValueAtIndex(array, i));
        if (text)
            items.push_back(*text);
        else
            encodable = false;
    }
    parameter["items"] = std::move(items);
    vmcRelease(strings);
}

bool encodeParameters(const Json& parameters, bool encodable, std::string& text)
{
    if (!encodable)
        return false;
    // JSON has no NaN or infinity; the library would quietly write null instead.
    for (const Json& parameter : parameters) {
        for (const char* key : {"minimum", "maximum", "default"}) {
            if (!std::isfinite(parameter.at(key).get<float>()))
                return false;
        }
    }
    try {
        text = parameters.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

int fail(int keptOutput, const char* message)
{
    if (keptOutput >= 0)
        close(keptOutput);
    std::fprintf(stderr, "%s\n", message);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "%s\n", "Usage: velmarine_au_parameters TYPE SUBTYPE MANUFACTURER");
        return 1;
    }

    // Audio Units loaded into this process may print to standard output; the caller
    // must see nothing there but the JSON line, so keep the real standard output aside
    // and send descriptor 1 to standard error before anything is loaded. The kept copy
    // is close-on-exec: a process that a unit starts must not hold the caller's pipe
    // open after the tool has ended.
    int keptOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);

    VmcComponentDescription description{};
    uint32_t* codes[3] = {&description.componentType, &description.componentSubType,
                          &description.componentManufacturer};
    for (int i = 0; i < 3; ++i) {
        if (std::strlen(argv[i + 1]) != 4)
            return fail(keptOutput, "Audio Unit codes are four characters.");
        *codes[i] = fourCharCode(argv[i + 1]);
    }
    description.componentFlags = 0;
    description.componentFlagsMask = 0;

    VmcComponent component = vmcComponentFindNext(nullptr, &description);
    if (component == nullptr)
        return fail(keptOutput, "missing-plugin");
    if (vmcComponentFindNext(component, &description) != nullptr)
        return fail(keptOutput, "ambiguous-plugin");

    VmcInstantiationOptions options = 0;
    if (vmcComponentGetDescription(component, &description) == kVmcNoErr
        && (description.componentFlags & kVmcComponentFlagIsV3Unit) != 0)
        options = kVmcInstantiationLoadOutOfProcess;

    auto result = std::make_shared<InstantiationResult>();
    vmcComponentInstantiate(component, options,
                            [result](VmcInstance instance, VmcStatus status) { completionHandler(result, instance, status); });

    if (!result->done.load(std::memory_order_acquire)) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline
            = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWaitSeconds));
        for (;;) {
            // A completion that came in during the last slice still counts.
            if (deadline - Clock::now() <= Clock::duration::zero()) {
                if (result->done.load(std::memory_order_acquire))
                    break;
                return fail(keptOutput, "timeout");
            }
            // Run the loop so that a completion delivered to the main thread can arrive.
            vmcRunLoopRunInDefaultMode(kSliceSeconds);
            if (result->done.load(std::memory_order_acquire))
                break;
        }
    }

    VmcInstance unit = result->instance;
    VmcStatus status = result->status;
    if (status != 0 || unit == nullptr) {
        if (keptOutput >= 0)
            close(keptOutput);
        std::fprintf(stderr, "open-failed %d\n", static_cast<int>(status));
        return 1;
    }

    Json parameters = Json::array();
    bool encodable = true;
    uint32_t listSize = 0;
    if (vmcUnitGetPropertyInfo(unit, kVmcPropertyParameterList, kVmcScopeGlobal, 0, &listSize, nullptr) == kVmcNoErr
        && listSize > 0) {
        // Zero-filled and rounded up to whole IDs: an ID the unit leaves unwritten reads as 0.
        const size_t roomIDs = (size_t(listSize) + sizeof(uint32_t) - 1) / sizeof(uint32_t);
        std::unique_ptr<uint32_t, decltype(&std::free)> ids(
            static_cast<uint32_t*>(std::calloc(roomIDs, sizeof(uint32_t))), &std::free);
        uint32_t readSize = listSize;
        if (ids == nullptr
            || vmcUnitGetProperty(unit, kVmcPropertyParameterList, kVmcScopeGlobal, 0, ids.get(), &readSize)
                != kVmcNoErr)
            return fail(keptOutput, "parameter-list-failed");

        const size_t count = listSize / sizeof(uint32_t);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t parameterID = ids.get()[i];
            VmcParameterInfo info;
            std::memset(&info, 0, sizeof(info));
            uint32_t infoSize = sizeof(info);
            if (vmcUnitGetProperty(unit, kVmcPropertyParameterInfo, kVmcScopeGlobal, parameterID, &info, &infoSize)
                != kVmcNoErr)
                continue;
            Json parameter = Json::object();
            parameter["id"] = parameterID;
            parameter["name"] = parameterName(info);
            parameter["unit"] = info.unit;
            parameter["minimum"] = info.minValue;
            parameter["maximum"] = info.maxValue;
            parameter["default"] = info.defaultValue;
            parameter["flags"] = info.flags;
            if (info.unit == kVmcParameterUnitIndexed)
                addValueStrings(unit, parameterID, parameter, encodable);
            parameters.push_back(std::move(parameter));
        }
    }

    vmcComponentInstanceDispose(unit);

    std::string text;
    if (!encodeParameters(parameters, encodable, text))
        return fail(keptOutput, "encode-failed");

    FILE* output = keptOutput >= 0 ? fdopen(keptOutput, "w") : nullptr;
    if (output == nullptr)
        return fail(keptOutput, "output-failed");
    // Once the stream is open, write and close errors are not reported.
    std::fwrite(text.data(), 1, text.size(), output);
    std::fputc('\n', output);
    std::fclose(output);
    return 0;
}
