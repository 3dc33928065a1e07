/*
 * Keeps the plug-in's three build settings in one set of values guarded by a single mutex, so the
 * velmarine::build getters the plug-in calls return whatever a test last set through the
 * velmarine::test setters. Each getter returns a copy taken under the lock, and resetBuildSettings
 * puts back the defaults that Values declares.
 */
#include "TestBuildSettings.h"
#include "BuildSettings.h"

#include <mutex>

namespace
{
    struct Values
    {
        juce::String domain { "velmarine.test" };
        juce::String page { "https://velmarine.test/plugintest" };
        juce::String database { "https://db.velmarine.test" };
    };

    std::mutex lock;
    Values values;
}

namespace velmarine::build
{
    juce::String serviceDomain()      { std::scoped_lock l (lock); return values.domain; }
    juce::String defaultProjectPage() { std::scoped_lock l (lock); return values.page; }
    juce::String databaseBaseUrl()    { std::scoped_lock l (lock); return values.database; }
}

namespace velmarine::test
{
    void setServiceDomain (const juce::String& s)      { std::scoped_lock l (lock); values.domain = s; }
    void setDefaultProjectPage (const juce::String& s) { std::scoped_lock l (lock); values.page = s; }
    void setDatabaseBaseUrl (const juce::String& s)    { std::scoped_lock l (lock); values.database = s; }
    void resetBuildSettings()                          { std::scoped_lock l (lock); values = {}; }
}
