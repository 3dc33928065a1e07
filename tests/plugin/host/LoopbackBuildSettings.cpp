// Build settings of the test bundle: read from the environment of the host that loads it, so
// that a host-level test can point the service and the database at servers on 127.0.0.1.
#include "BuildSettings.h"

#include <cstdlib>

namespace
{
    juce::String fromEnvironment (const char* name, const char* fallback)
    {
        const char* value = std::getenv (name);
        return juce::String::fromUTF8 (value != nullptr ? value : fallback);
    }
}

namespace velmarine::build
{
    juce::String serviceDomain()      { return fromEnvironment ("VELMARINE_TEST_SERVICE_DOMAIN", "velmarine.test"); }
    juce::String defaultProjectPage() { return fromEnvironment ("VELMARINE_TEST_PROJECT_PAGE", "https://velmarine.test/plugintest"); }
    juce::String databaseBaseUrl()    { return fromEnvironment ("VELMARINE_TEST_DATABASE_URL", "https://db.velmarine.test"); }
}
