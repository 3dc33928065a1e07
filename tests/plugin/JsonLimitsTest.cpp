// Limits of the JSON that reaches the plug-in from its page: JUCE's parser reads both the
// marker text and (through JUCE's web view) every native function's arguments. Too deep a text
// must fail to parse instead of overflowing the stack, and no number may wrap around into a
// small one.
#include "EditorTestSupport.h"
#include "MarkerExport.h"
#include "PluginEditor.h"
#include "PageBridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace velmarine::test;

namespace
{
    constexpr int depthLimit = juce::JSON::maximumNestingDepth;

    juce::String repeated (const char* text, int times)
    {
        return juce::String::repeatedString (text, times);
    }

    // Arrays nested `depth` deep around the innermost value.
    juce::String nestedArrays (int depth, const juce::String& inner = {})
    {
        return repeated ("[", depth) + inner + repeated ("]", depth);
    }

    // Objects nested `depth` deep: {"a":{"a":...0...}}.
    juce::String nestedObjects (int depth)
    {
        return repeated ("{\"a\":", depth) + "0" + repeated ("}", depth);
    }

    // A literal and what it must read as: the var's kind (int, int64 or double) and value.
    struct NumberCase
    {
        const char* literal;
        juce::var expected;
    };

    constexpr double inf = std::numeric_limits<double>::infinity();

    const juce::String eleventHundredDigits = "1" + repeated ("0", 1100);
}

//==============================================================================================
// The parser

TEST (JsonLimits, NestingUpToTheLimitParsesAndDeeperIsAnError)
{
    struct Case { juce::String text; bool parses; };
    const Case cases[] = {
        { nestedArrays (depthLimit),                  true },
        { nestedArrays (depthLimit + 1),              false },
        { nestedObjects (depthLimit),                 true },
        { nestedObjects (depthLimit + 1),             false },
        { nestedArrays (depthLimit - 1, "{\"a\":1}"), true },
        { nestedArrays (depthLimit, "{\"a\":1}"),     false },
        { nestedArrays (100000),                      false },
        { nestedObjects (100000),                     false },
        // Unclosed: the limit is reached long before the missing brackets are noticed.
        { repeated ("[", 100000),                     false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 40) + "... (" + juce::String (c.text.length()) + " characters)");

        juce::var parsed;
        const auto result = juce::JSON::parse (c.text, parsed);
        EXPECT_EQ (result.wasOk(), c.parses) << result.getErrorMessage();
        EXPECT_EQ (juce::JSON::fromString (c.text).isVoid(), ! c.parses);

        if (! c.parses)
            EXPECT_TRUE (result.getErrorMessage().contains ("Nesting too deep")) << result.getErrorMessage();
    }

    // Nothing of a refused text stays behind in the parser: siblings at the limit are fine.
    EXPECT_TRUE (juce::JSON::parse ("[" + nestedArrays (depthLimit - 1) + "," + nestedArrays (depthLimit - 1) + "]").isArray());
}

TEST (JsonLimits, TheDeepestTextsParseOnASmallThreadStack)
{
    // Far below the 8 MiB of a main thread and the default of JUCE's own threads: the limit
    // leaves room for the host's and JUCE's frames on any thread that a host could parse on.
    constexpr size_t stackBytes = 256 * 1024;

    struct Parser : juce::Thread
    {
        Parser() : juce::Thread ("JSON on a small stack", stackBytes) {}

        void run() override
        {
            for (const auto& text : { nestedArrays (depthLimit), nestedObjects (depthLimit),
                                      nestedArrays (100000), nestedObjects (100000) })
                outcomes.push_back (juce::JSON::parse (text).isVoid() ? "refused" : "parsed");

            outcomes.push_back (velmarine::parseMarkerComments (nestedArrays (100000)) ? "parsed" : "refused");
        }

        std::vector<std::string> outcomes;
    } parser;

    ASSERT_TRUE (parser.startThread());
    ASSERT_TRUE (parser.waitForThreadToExit (60000));
    EXPECT_EQ (parser.outcomes, (std::vector<std::string> { "parsed", "parsed", "refused", "refused", "refused" }));
}

TEST (JsonLimits, NumbersKeepTheirValueOrBecomeDoublesButNeverWrap)
{
    using int64 = juce::int64;
    const NumberCase cases[] = {
        // The integer rule: below 2^31 an int, up to the 64-bit range an int64.
        { "2147483647",             2147483647 },
        { "-2147483647",            -2147483647 },
        { "2147483648",             (int64) 2147483648LL },
        { "-2147483648",            (int64) -2147483648LL },
        { "9223372036854775807",    std::numeric_limits<int64>::max() },
        { "-9223372036854775808",   std::numeric_limits<int64>::min() },
        // Beyond 64 bits a double, as JavaScript reads it (2**64 is written the fourth way).
        { "9223372036854775808",    9223372036854775808.0 },
        { "-9223372036854775809",   -9223372036854775808.0 },
        { "18446744073709551616",   18446744073709551616.0 },
        { "18446744073709552000",   18446744073709551616.0 },
        { "-18446744073709551616",  -18446744073709551616.0 },
        { "99999999999999999999",   1e20 },
        // Exponents: beyond a double's range infinity, far below it zero.
        { "1e308",                  1e308 },
        { "-1e308",                 -1e308 },
        { "1e309",                  inf },
        { "-1e309",                 -inf },
        { "1e9999999999",           inf },
        { "-1e9999999999",          -inf },
        { "1e4294967297",           inf },
        { "1e-9999999999",          0.0 },
        { "-1e-9999999999",         -0.0 },
        { "1e-4294967297",          0.0 },
        // Zero keeps its sign only where the text makes it a double.
        { "-0",                     0 },
        { "-0.0",                   -0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.literal);

        // In an array, as a page's text; alone, as JUCE reads a value of its own messages.
        for (const auto& v : { juce::JSON::parse ("[" + juce::String (c.literal) + "]")[0],
                               juce::JSON::fromString (c.literal) })
        {
            EXPECT_EQ (v.isInt(), c.expected.isInt());
            EXPECT_EQ (v.isInt64(), c.expected.isInt64());
            EXPECT_EQ (v.isDouble(), c.expected.isDouble());

            if (c.expected.isInt64())
            {
                EXPECT_EQ ((int64) v, (int64) c.expected);
            }
            else
            {
                EXPECT_EQ ((double) v, (double) c.expected);
                EXPECT_EQ (std::signbit ((double) v), std::signbit ((double) c.expected));
            }
        }
    }

    // More than a thousand integer digits: far beyond a double, never a small number.
    EXPECT_EQ ((double) juce::JSON::parse ("[" + eleventHundredDigits + "]")[0], inf);
    EXPECT_EQ ((double) juce::JSON::parse ("[-" + eleventHundredDigits + "]")[0], -inf);
    EXPECT_EQ ((double) juce::JSON::parse ("[" + eleventHundredDigits + ".5]")[0], inf);
    EXPECT_EQ ((double) juce::JSON::parse ("[" + eleventHundredDigits + "e-1095]")[0], 1e5);
}

//==============================================================================================
// What the page's numbers become at the native functions

TEST (JsonLimits, HugeNumbersReachSeekAndOffsetAsWhatThePageSentOrAreRefused)
{
    struct Case { const char* arguments; std::optional<double> passed; };
    const Case cases[] = {
        { "[18446744073709552000]",  18446744073709551616.0 },  // seekToTime(2 ** 64)
        { "[-18446744073709552000]", -18446744073709551616.0 },
        { "[1e21]",                  1e21 },
        { "[1e9999999999]",          inf },
        { "[9223372036854775807]",   std::nullopt },            // a 64-bit integer, as before
        { "[-9223372036854775808]",  std::nullopt },
        { "[2147483648]",            std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        std::vector<double> seen;
        const auto answer = velmarine::bridge::passNumber (*juce::JSON::parse (c.arguments).getArray(),
                                                           [&seen] (double d) { seen.push_back (d); });

        if (c.passed.has_value())
        {
            EXPECT_EQ (answer, "OK");
            EXPECT_EQ (seen, std::vector<double> { *c.passed });
        }
        else
        {
            EXPECT_EQ (answer, "Error: invalid argument");
            EXPECT_TRUE (seen.empty());
        }
    }
}

//==============================================================================================
// The marker export

TEST (JsonLimits, MarkerTextsDeeperThanTheLimitAreInvalid)
{
    const auto nestedValue = [] (int depth)
    {
        // The comment object and its array take two levels.
        return "[{\"position\": 1, \"value\": " + nestedArrays (depth - 2, "2") + "}]";
    };

    EXPECT_TRUE (velmarine::parseMarkerComments (nestedValue (depthLimit)).has_value());
    EXPECT_FALSE (velmarine::parseMarkerComments (nestedValue (depthLimit + 1)).has_value());
    EXPECT_FALSE (velmarine::parseMarkerComments (nestedArrays (100000)).has_value());
    EXPECT_FALSE (velmarine::parseMarkerComments (nestedObjects (100000)).has_value());

    // A position of 2^64 stays a huge time, which the marker writer then refuses as too long.
    const auto huge = velmarine::parseMarkerComments ("[{\"position\": 18446744073709552000, \"value\": \"x\"}]");
    ASSERT_TRUE (huge.has_value());
    ASSERT_EQ (huge->size(), 1u);
    EXPECT_EQ (huge->front().position, 18446744073709551616.0);
}

TEST (JsonLimits, ExportOfADeepTextAnswersInvalidMarkerDataAndWritesNothing)
{
    IsolatedUserFolders folders;
    VelmarinePluginAudioProcessor processor;
    VelmarinePluginAudioProcessorEditor editor (processor);

    for (const auto& text : { nestedArrays (100000), nestedObjects (100000), nestedArrays (depthLimit + 1) })
    {
        const auto result = editor.exportMarkers (text);
        EXPECT_TRUE (result.failed());
        EXPECT_EQ (result.getErrorMessage(), "Invalid marker data");
    }

    EXPECT_EQ (editor.getDragComponent(), nullptr);
    EXPECT_EQ (folders.markerFiles().size(), 0);

    // What the page gets back through the native function.
    const auto answer = velmarine::bridge::exportMarkers (juce::Array<juce::var> { nestedArrays (100000) },
                                                          [&editor] (const juce::String& text) { return editor.exportMarkers (text); });
    EXPECT_EQ (answer, "Error: Invalid marker data");

    // The export still works afterwards.
    EXPECT_TRUE (editor.exportMarkers ("[{\"position\": 1, \"value\": \"after\"}]").wasOk());
}
