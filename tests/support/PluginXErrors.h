#pragma once

// The X errors that a loaded plug-in module's JUCE absorbed on its own connection (the test
// bundle exports the counts): those where none was expected, and those of requests on windows
// that others own and may destroy at any moment, which it traps.
#include <dlfcn.h>

#include <optional>
#include <string>

namespace velmarine::test
{
    struct AbsorbedXErrors
    {
        int unexpected = 0, expected = 0;
    };

    // Nothing when the module is not loaded (or exports no counts).
    inline std::optional<AbsorbedXErrors> absorbedXErrors (const std::string& modulePath)
    {
        auto* module = dlopen (modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);

        if (module == nullptr)
            return std::nullopt;

        using Counts = void (*) (int*, int*);
        const auto counts = reinterpret_cast<Counts> (dlsym (module, "velmarine_test_absorbed_x_errors"));
        std::optional<AbsorbedXErrors> result;

        if (counts != nullptr)
        {
            result.emplace();
            counts (&result->unexpected, &result->expected);
        }

        dlclose (module);
        return result;
    }
}
