// Argument checks and answers of the six native functions. Arguments are decoded from JSON
// text exactly as JUCE's bridge decodes the page's call, so 2^31 arrives as a 64-bit integer.

#include "PageBridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace
{
    namespace bridge = velmarine::bridge;

    const juce::String domain { "velmarine.test" };

    juce::Array<juce::var> args (const char* json)
    {
        const auto parsed = juce::JSON::parse (juce::String (json));
        jassert (parsed.isArray());
        return *parsed.getArray();
    }

    // What the callbacks saw during one call.
    struct Recorder
    {
        std::vector<juce::String> addresses, projectUrls, texts;
        std::vector<double> numbers;
        std::vector<std::pair<juce::String, juce::String>> broadcasts;
        int stops = 0;
        juce::Result exportResult = juce::Result::ok();

        std::function<void (const juce::String&)> recordAddress = [this] (const juce::String& s) { addresses.push_back (s); };
        std::function<void (const juce::String&)> projectUrl = [this] (const juce::String& s) { projectUrls.push_back (s); };
        std::function<void (double)> number = [this] (double d) { numbers.push_back (d); };
        std::function<juce::Result (const juce::String&)> exporter = [this] (const juce::String& s) { texts.push_back (s); return exportResult; };
        std::function<void (const juce::String&, const juce::String&)> start = [this] (const juce::String& a, const juce::String& b) { broadcasts.emplace_back (a, b); };
        std::function<void()> stop = [this] { ++stops; };

        bool nothingRan() const
        {
            return addresses.empty() && projectUrls.empty() && texts.empty() && numbers.empty()
                && broadcasts.empty() && stops == 0;
        }
    };

    //==============================================================================
    struct ArgumentKind
    {
        const char* json;
        bool number;
        bool text;
    };

    void PrintTo (const ArgumentKind& k, std::ostream* os) { *os << k.json; }

    class ArgumentKinds : public ::testing::TestWithParam<ArgumentKind> {};

    TEST_P (ArgumentKinds, AreToldByTheirVarType)
    {
        const auto a = args (GetParam().json);
        ASSERT_EQ (a.size(), 1);
        EXPECT_EQ (bridge::isNumber (a[0]), GetParam().number);
        EXPECT_EQ (bridge::isText (a[0]), GetParam().text);
    }

    INSTANTIATE_TEST_SUITE_P (Json, ArgumentKinds, ::testing::Values (
        ArgumentKind { "[12]",          true,  false },
        ArgumentKind { "[-12]",         true,  false },
        ArgumentKind { "[0]",           true,  false },
        ArgumentKind { "[2147483647]",  true,  false },
        ArgumentKind { "[2147483648]",  false, false },
        ArgumentKind { "[12.5]",        true,  false },
        ArgumentKind { "[1e3]",         true,  false },
        ArgumentKind { "[\"12\"]",      false, true },
        ArgumentKind { "[\"\"]",        false, true },
        ArgumentKind { "[true]",        false, false },
        ArgumentKind { "[false]",       false, false },
        ArgumentKind { "[[1,2]]",       false, false },
        ArgumentKind { "[{\"a\":1}]",   false, false },
        ArgumentKind { "[null]",        false, false }));

    //==============================================================================
    struct NumberCase
    {
        const char* json;
        std::optional<double> passed; // nullopt: refused
    };

    void PrintTo (const NumberCase& c, std::ostream* os) { *os << c.json; }

    class SeekAndOffset : public ::testing::TestWithParam<NumberCase> {};

    TEST_P (SeekAndOffset, PassTheFirstNumberOrRefuse)
    {
        const auto& c = GetParam();
        Recorder r;
        const auto answer = bridge::passNumber (args (c.json), r.number);

        if (c.passed)
        {
            EXPECT_EQ (answer, "OK");
            ASSERT_EQ (r.numbers.size(), 1u);
            EXPECT_DOUBLE_EQ (r.numbers[0], *c.passed);
        }
        else
        {
            EXPECT_EQ (answer, "Error: invalid argument");
            EXPECT_TRUE (r.nothingRan());
        }
    }

    INSTANTIATE_TEST_SUITE_P (Arguments, SeekAndOffset, ::testing::Values (
        NumberCase { "[12]",                12.0 },
        NumberCase { "[12.5]",              12.5 },
        NumberCase { "[0]",                 0.0 },
        NumberCase { "[-3.25]",             -3.25 },
        NumberCase { "[1e300]",             1e300 },
        NumberCase { "[12, \"x\", true]",   12.0 },
        NumberCase { "[12.5, 99]",          12.5 },
        NumberCase { "[]",                  std::nullopt },
        NumberCase { "[\"12\"]",            std::nullopt },
        NumberCase { "[true]",              std::nullopt },
        NumberCase { "[2147483648]",        std::nullopt },
        NumberCase { "[-2147483649]",       std::nullopt },
        NumberCase { "[[12]]",              std::nullopt },
        NumberCase { "[null, 12]",          std::nullopt },
        NumberCase { "[\"12\", 12]",        std::nullopt }));

    TEST (SeekAndOffsetCallback, EmptyCallbackStillAnswersOk)
    {
        EXPECT_EQ (bridge::passNumber (args ("[1]"), {}), "OK");
        EXPECT_EQ (bridge::passNumber (args ("[\"1\"]"), {}), "Error: invalid argument");
    }

    //==============================================================================
    struct ProjectUrlCase
    {
        const char* json;
        bool accepted;
    };

    void PrintTo (const ProjectUrlCase& c, std::ostream* os) { *os << c.json; }

    class SetProjectUrl : public ::testing::TestWithParam<ProjectUrlCase> {};

    TEST_P (SetProjectUrl, AcceptsOneProjectPageText)
    {
        const auto& c = GetParam();
        Recorder r;
        const auto a = args (c.json);
        const auto answer = bridge::setProjectUrl (a, domain, r.recordAddress, r.projectUrl);

        if (c.accepted)
        {
            EXPECT_EQ (answer, "OK");
            const std::vector<juce::String> expected { a[0].toString() };
            EXPECT_EQ (r.addresses, expected);
            EXPECT_EQ (r.projectUrls, expected);
        }
        else
        {
            EXPECT_EQ (answer, "Error: invalid project URL");
            EXPECT_TRUE (r.nothingRan());
        }
    }

    INSTANTIATE_TEST_SUITE_P (Arguments, SetProjectUrl, ::testing::Values (
        ProjectUrlCase { R"(["https://velmarine.test/plugintest"])",              true },
        ProjectUrlCase { R"(["https://velmarine.test/plugintest?p=1#frag"])",     true },
        ProjectUrlCase { R"(["https://velmarine.test/plugin/"])",                 true },
        ProjectUrlCase { R"(["https://velmarine.test/plugin/abc/def"])",          true },
        ProjectUrlCase { R"(["HTTPS://VELMARINE.TEST/plugin/abc"])",              true },
        ProjectUrlCase { R"(["https://velmarine.test/plugin/x?q=a b#c\\d"])",     true },
        ProjectUrlCase { R"(["https://velmarine.test /plugin/x"])",               false },
        ProjectUrlCase { R"(["https://velmarine.test\\@evil.com/plugin/x"])",     false },
        ProjectUrlCase { R"(["https://velmarine.test/Plugin/abc"])",              false },
        ProjectUrlCase { R"(["https://velmarine.test/plugintest/"])",             false },
        ProjectUrlCase { R"(["https://velmarine.test/plugintestx"])",             false },
        ProjectUrlCase { R"(["https://velmarine.test"])",                         false },
        ProjectUrlCase { R"(["https://velmarine.test/"])",                        false },
        ProjectUrlCase { R"(["https://sub.velmarine.test/plugintest"])",          false },
        ProjectUrlCase { R"(["http://velmarine.test/plugintest"])",               false },
        ProjectUrlCase { R"(["https://velmarine.test:1@evil.com/plugintest"])",   false },
        ProjectUrlCase { R"([""])",                                               false },
        ProjectUrlCase { R"(["https://velmarine.test/plugintest", "extra"])",     false },
        ProjectUrlCase { R"(["https://velmarine.test/plugintest", 1])",           false },
        ProjectUrlCase { R"([])",                                                 false },
        ProjectUrlCase { R"([12])",                                               false },
        ProjectUrlCase { R"([true])",                                             false },
        ProjectUrlCase { R"([["https://velmarine.test/plugintest"]])",            false }));

    TEST (SetProjectUrlCallback, EmptyCallbackStillRecordsTheAddress)
    {
        Recorder r;
        EXPECT_EQ (bridge::setProjectUrl (args (R"(["https://velmarine.test/plugintest"])"), domain, r.recordAddress, {}), "OK");
        EXPECT_EQ (r.addresses.size(), 1u);
    }

    TEST (SetProjectUrlCallback, AddressIsRecordedBeforeTheOwnerIsTold)
    {
        std::vector<juce::String> order;
        bridge::setProjectUrl (args (R"(["https://velmarine.test/plugintest"])"), domain,
                               [&] (const juce::String&) { order.push_back ("address"); },
                               [&] (const juce::String&) { order.push_back ("owner"); });
        EXPECT_EQ (order, (std::vector<juce::String> { "address", "owner" }));
    }

    //==============================================================================
    TEST (ExportMarkers, PassesTheTextAndAnswersFromTheResult)
    {
        Recorder r;
        EXPECT_EQ (bridge::exportMarkers (args (R"(["[]", 5])"), r.exporter), "OK");
        EXPECT_EQ (r.texts, std::vector<juce::String> { "[]" });

        r.exportResult = juce::Result::fail ("Invalid marker data");
        EXPECT_EQ (bridge::exportMarkers (args (R"(["not json"])"), r.exporter), "Error: Invalid marker data");

        r.exportResult = juce::Result::fail ("Could not create the marker file");
        EXPECT_EQ (bridge::exportMarkers (args (R"(["[]"])"), r.exporter), "Error: Could not create the marker file");
        EXPECT_EQ (r.texts.size(), 3u);
    }

    TEST (ExportMarkers, RefusesAnythingButATextFirst)
    {
        for (const auto* json : { "[]", "[[{\"position\":1,\"value\":\"a\"}]]", "[12]", "[true]", "[null, \"[]\"]", "[2147483648]", "[12.5]" })
        {
            Recorder r;
            EXPECT_EQ (bridge::exportMarkers (args (json), r.exporter), "Error: invalid argument") << json;
            EXPECT_TRUE (r.nothingRan()) << json;
        }
    }

    TEST (ExportMarkers, WithoutCallbackIsUnavailableButArgumentsAreCheckedFirst)
    {
        EXPECT_EQ (bridge::exportMarkers (args (R"(["[]"])"), {}), "Error: marker export is unavailable");
        EXPECT_EQ (bridge::exportMarkers (args ("[1]"), {}), "Error: invalid argument");
    }

    //==============================================================================
    TEST (StartBackgroundBroadcast, TakesExactlyTwoTextsInOrder)
    {
        Recorder r;
        EXPECT_EQ (bridge::startBackgroundBroadcast (args (R"(["session", "token"])"), r.start), "OK");
        EXPECT_EQ (bridge::startBackgroundBroadcast (args (R"(["", ""])"), r.start), "OK");
        ASSERT_EQ (r.broadcasts.size(), 2u);
        EXPECT_EQ (r.broadcasts[0], std::make_pair (juce::String ("session"), juce::String ("token")));
        EXPECT_EQ (r.broadcasts[1], std::make_pair (juce::String(), juce::String()));
    }

    TEST (StartBackgroundBroadcast, RefusesOtherArgumentLists)
    {
        for (const auto* json : { "[]", R"(["a"])", R"(["a","b","c"])", R"(["a", 1])", R"([1, "b"])",
                                  R"(["a", true])", R"(["a", null])", R"(["a", ["b"]])", R"(["a", 2147483648])" })
        {
            Recorder r;
            EXPECT_EQ (bridge::startBackgroundBroadcast (args (json), r.start), "Error: invalid argument") << json;
            EXPECT_TRUE (r.nothingRan()) << json;
        }
    }

    TEST (StartBackgroundBroadcast, EmptyCallbackStillAnswersOk)
    {
        EXPECT_EQ (bridge::startBackgroundBroadcast (args (R"(["a","b"])"), {}), "OK");
    }

    TEST (StopBackgroundBroadcast, AnswersOkWhateverTheArguments)
    {
        for (const auto* json : { "[]", "[1]", R"(["a", true, null, [1], {"x":2}])", "[2147483648]" })
        {
            Recorder r;
            EXPECT_EQ (bridge::stopBackgroundBroadcast (args (json), r.stop), "OK") << json;
            EXPECT_EQ (r.stops, 1) << json;
        }

        EXPECT_EQ (bridge::stopBackgroundBroadcast (args ("[]"), {}), "OK");
    }
}
