// The service page rule, the project page rule and the rewrite of the "daw" parameter.

#include "NavigationRule.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{
    const juce::String domain { "velmarine.test" };

    struct RuleCase
    {
        const char* url;
        bool servicePage;
        bool projectPage;
    };

    void PrintTo (const RuleCase& c, std::ostream* os) { *os << c.url; }

    class ServicePageRule : public ::testing::TestWithParam<RuleCase> {};

    TEST_P (ServicePageRule, DecidesServiceAndProjectPages)
    {
        const auto& c = GetParam();
        EXPECT_EQ (velmarine::isServicePage (c.url, domain), c.servicePage) << c.url;
        EXPECT_EQ (velmarine::isProjectPage (c.url, domain), c.projectPage) << c.url;
    }

    const RuleCase ruleCases[] = {
        RuleCase { "https://velmarine.test/plugintest",                  true,  true },
        RuleCase { "https://velmarine.test/plugintest?x=1&daw=Live#top", true,  true },
        RuleCase { "HTTPS://velmarine.test/plugintest",                  true,  true },
        RuleCase { "hTTpS://velmarine.test/plugin/abc",                  true,  true },
        RuleCase { "https://VELMARINE.Test/plugin/abc",                  true,  true },
        RuleCase { "https://velmarine.test/plugin/",                     true,  true },
        RuleCase { "https://velmarine.test/plugin/a/b?c=d",              true,  true },
        RuleCase { "https://velmarine.test:8443/plugintest",             true,  true },
        RuleCase { "https://velmarine.test",                             true,  false },
        RuleCase { "https://velmarine.test/",                            true,  false },
        RuleCase { "https://velmarine.test?x=1",                         true,  false },
        RuleCase { "https://velmarine.test#x",                           true,  false },
        RuleCase { "https://velmarine.test/other",                       true,  false },
        RuleCase { "https://velmarine.test/Plugin/abc",                  true,  false },
        RuleCase { "https://velmarine.test/plugintest/",                 true,  false },
        RuleCase { "https://velmarine.test/plugintestx",                 true,  false },
        RuleCase { "https://velmarine.test/PLUGINTEST",                  true,  false },
        RuleCase { "https://velmarine.test/plugin",                      true,  false },
        // after the authority a browser cannot be made to read another host: left to the page
        RuleCase { "https://velmarine.test/plugin/x?q=a b",              true,  true },
        RuleCase { "https://velmarine.test/plugin/x#a\\b",               true,  true },
        RuleCase { "https://velmarine.test/plugin/a\tb",                 true,  true },
        RuleCase { "https://velmarine.test/plugin/x?u=@evil.com",        true,  true },
        RuleCase { "https://velmarine.test/plugin test",                 true,  false },
        RuleCase { "https://velmarine.test/plugintest ",                 true,  false },
        RuleCase { "https://velmarine.test/plugintest\x01",              true,  false },
        RuleCase { "http://velmarine.test/plugintest",                   false, false },
        RuleCase { "https://www.velmarine.test/plugintest",              false, false },
        RuleCase { "https://evilvelmarine.test/plugintest",              false, false },
        RuleCase { "https://velmarine.test.evil.com/plugintest",         false, false },
        RuleCase { "https://other.example/plugintest",                   false, false },
        RuleCase { "about:blank",                                        false, false },
        RuleCase { "data:text/html,hello",                               false, false },
        RuleCase { "file:///velmarine.test/plugintest",                  false, false },
        RuleCase { "",                                                   false, false },
        RuleCase { "velmarine.test/plugintest",                          false, false } };

    INSTANTIATE_TEST_SUITE_P (Addresses, ServicePageRule, ::testing::ValuesIn (ruleCases));

    // Addresses that juce::URL::getDomain reads as the service domain (or nearly) but a browser
    // reads differently, or where the two readers can be made to disagree. Every one is refused.
    class HostileAddress : public ::testing::TestWithParam<const char*> {};

    TEST_P (HostileAddress, IsNeverAServicePage)
    {
        const juce::String url { GetParam() };
        EXPECT_FALSE (velmarine::isServicePage (url, domain)) << url;
        EXPECT_FALSE (velmarine::isProjectPage (url, domain)) << url;
    }

    const char* const hostileAddresses[] = {
        // user information: a browser loads the host after the '@'
        "https://velmarine.test:443@evil.com/plugintest",
        "https://velmarine.test:pw@evil.com/plugintest",
        "https://velmarine.test:@evil.com/plugintest",
        "https://velmarine.test@evil.com/plugintest",
        "https://user@velmarine.test/plugintest",
        "https://user:pw@velmarine.test/plugintest",
        "https://evil.com@velmarine.test/plugintest",
        // ports a browser rejects or reads another way
        "https://velmarine.test:/plugintest",
        "https://velmarine.test:0/plugintest",
        "https://velmarine.test:65536/plugintest",
        "https://velmarine.test:443.evil.com/plugintest",
        "https://velmarine.test:443:443/plugintest",
        "https://velmarine.test:x/plugintest",
        "https://velmarine.test:-1/plugintest",
        "https://velmarine.test:+443/plugintest",
        // backslashes are slashes for a browser
        "https://evil.com\\@velmarine.test/plugintest",
        "https://velmarine.test\\@evil.com/plugintest",
        "https://velmarine.test\\plugintest",
        "https:\\\\velmarine.test/plugintest",
        // whitespace and control characters in the authority are dropped or trimmed by a browser
        "https://velmarine.test:\t@evil.com/plugintest",
        "https://velmarine.test:\n@evil.com/plugintest",
        "https://velmarine.test\t/plugintest",
        "https://velmarine.test /plugintest",
        " https://velmarine.test/plugintest",
        "https://velmarine.test\x7f/plugintest",
        // percent escapes and other characters in the host
        "https://velmarine%2Etest/plugintest",
        "https://velmarine.test%00.evil.com/plugintest",
        "https://velmarine.test%2f@evil.com/plugintest",
        "https://velmarine.test./plugintest",
        "https://velmarine_test/plugintest",
        "https://[velmarine.test]/plugintest",
        // extra slashes: a browser skips them and reads the next word as the host
        "https:///velmarine.test/plugintest",
        "https:////evil.com/velmarine.test/plugintest",
        // the fragment or query hides a foreign host from juce::URL
        "https://evil.com#@velmarine.test/plugintest",
        "https://evil.com?@velmarine.test/plugintest" };

    INSTANTIATE_TEST_SUITE_P (Table, HostileAddress, ::testing::ValuesIn (hostileAddresses));

    // Two independent readers: GLib's RFC 3986 parser (on which libsoup, WebKitGTK's network
    // layer, builds), strict and relaxed, and curl's URL parser (JUCE's HTTP on Linux). No address
    // that the rule accepts may have another host, user information or another scheme for any
    // of them; an address that a reader refuses is no counterexample. The tables hold addresses
    // on which juce::URL alone would be fooled, so the check is not empty.
    struct ReadAddress
    {
        juce::String scheme, host;
        bool hasUserInformation = false;
    };

    std::optional<ReadAddress> readWithGLib (const juce::String& url, GUriFlags flags)
    {
        GError* error = nullptr;
        GUri* uri = g_uri_parse (url.toRawUTF8(), flags, &error);

        if (error != nullptr)
            g_error_free (error);

        if (uri == nullptr)
            return std::nullopt;

        ReadAddress read { g_uri_get_scheme (uri), juce::String::fromUTF8 (g_uri_get_host (uri)), g_uri_get_userinfo (uri) != nullptr };
        g_uri_unref (uri);
        return read;
    }

    std::optional<ReadAddress> readWithCurl (const juce::String& url, unsigned int flags)
    {
        std::unique_ptr<CURLU, decltype (&curl_url_cleanup)> handle (curl_url(), curl_url_cleanup);

        if (handle == nullptr || curl_url_set (handle.get(), CURLUPART_URL, url.toRawUTF8(), flags) != CURLUE_OK)
            return std::nullopt;

        auto part = [&handle] (CURLUPart which) -> std::optional<juce::String>
        {
            char* text = nullptr;

            if (curl_url_get (handle.get(), which, &text, 0) != CURLUE_OK)
                return std::nullopt;

            const auto value = juce::String::fromUTF8 (text);
            curl_free (text);
            return value;
        };

        return ReadAddress { part (CURLUPART_SCHEME).value_or (""), part (CURLUPART_HOST).value_or (""),
                             part (CURLUPART_USER).has_value() || part (CURLUPART_PASSWORD).has_value() };
    }

    TEST (ServicePageRuleAgainstOtherReaders, AcceptedAddressesHaveTheSameHostForGLibAndCurl)
    {
        std::vector<juce::String> addresses;

        for (const auto& c : ruleCases)
            addresses.push_back (c.url);

        for (const auto* a : hostileAddresses)
            addresses.push_back (a);

        // What strict readers refuse after the host: raw non-ASCII, bad percent escapes.
        for (const auto* a : { "https://velmarine.test/plugin/caf\xc3\xa9", "https://velmarine.test/plugin/x?q=\xe2\x82\xac",
                               "https://velmarine.test/plugin/%zz", "https://velmarine.test/plugin/x?q=%", "https://velmarine.test/plugin/x#%g0" })
            addresses.push_back (juce::String::fromUTF8 (a));

        int foolsJuceAlone = 0, accepted = 0;

        for (const auto& url : addresses)
        {
            const std::optional<ReadAddress> readings[] = {
                readWithGLib (url, G_URI_FLAGS_NONE), readWithGLib (url, G_URI_FLAGS_PARSE_RELAXED),
                readWithCurl (url, 0), readWithCurl (url, CURLU_ALLOW_SPACE) };

            if (velmarine::isServicePage (url, domain))
            {
                ++accepted;

                for (const auto& read : readings)
                {
                    if (! read.has_value())
                        continue;

                    EXPECT_TRUE (read->scheme.equalsIgnoreCase ("https")) << url;
                    EXPECT_FALSE (read->hasUserInformation) << url;
                    EXPECT_TRUE (read->host.equalsIgnoreCase (domain)) << url << " -> " << read->host;
                }
            }
            else if (url.startsWithIgnoreCase ("https://")
                     && juce::URL (url).getDomain().equalsIgnoreCase (domain)
                     && readings[0].has_value()
                     && ! (readings[0]->host.equalsIgnoreCase (domain) && ! readings[0]->hasUserInformation))
            {
                ++foolsJuceAlone;
            }
        }

        EXPECT_GE (accepted, 20);
        EXPECT_GE (foolsJuceAlone, 5);
    }

    TEST (ServicePageRuleDomain, EmptyDomainAllowsNothing)
    {
        EXPECT_FALSE (velmarine::isServicePage ("https:///plugintest", {}));
        EXPECT_FALSE (velmarine::isServicePage ("https://velmarine.test/plugintest", {}));
    }

    TEST (ServicePageRuleDomain, LoopbackAddressWithPortIsTheServiceWhenItIsTheDomain)
    {
        EXPECT_TRUE (velmarine::isProjectPage ("https://127.0.0.1:8443/plugintest", "127.0.0.1"));
        EXPECT_FALSE (velmarine::isServicePage ("https://localhost:8443/plugintest", "127.0.0.1"));
        EXPECT_FALSE (velmarine::isServicePage ("https://127.0.0.1:8443@localhost:8443/plugintest", "127.0.0.1"));
    }

    TEST (HttpsAuthority, ReadsHostAndPort)
    {
        const auto a = velmarine::parseHttpsAuthority ("https://Velmarine.test:8443/plugin/x?y#z");
        EXPECT_TRUE (a.valid);
        EXPECT_EQ (a.host, "Velmarine.test");
        EXPECT_EQ (a.port, 8443);

        const auto b = velmarine::parseHttpsAuthority ("https://velmarine.test?y");
        EXPECT_TRUE (b.valid);
        EXPECT_EQ (b.host, "velmarine.test");
        EXPECT_EQ (b.port, 0);

        EXPECT_FALSE (velmarine::parseHttpsAuthority ("http://velmarine.test/").valid);
    }

    //==============================================================================
    struct DawCase
    {
        const char* address;
        const char* afterRemoval;
        const char* loaded;
    };

    void PrintTo (const DawCase& c, std::ostream* os) { *os << c.address; }

    class DawParameter : public ::testing::TestWithParam<DawCase> {};

    TEST_P (DawParameter, FirstDawIsReplacedByTheHost)
    {
        const auto& c = GetParam();
        EXPECT_EQ (velmarine::removeFirstDawParameter (c.address), juce::String (c.afterRemoval));
        EXPECT_EQ (velmarine::userPageAddress (c.address, "host"), juce::String (c.loaded));
    }

    INSTANTIATE_TEST_SUITE_P (Table, DawParameter, ::testing::Values (
        DawCase { "https://s.test/plugintest?daw=Old",           "https://s.test/plugintest",           "https://s.test/plugintest?daw=host" },
        DawCase { "https://s.test/plugintest?daw=Old&x=1",       "https://s.test/plugintest?x=1",       "https://s.test/plugintest?x=1&daw=host" },
        DawCase { "https://s.test/plugintest?x=1&daw=Old&y=2",   "https://s.test/plugintest?x=1&y=2",   "https://s.test/plugintest?x=1&y=2&daw=host" },
        DawCase { "https://s.test/plugintest?x=1&daw=Old",       "https://s.test/plugintest?x=1",       "https://s.test/plugintest?x=1&daw=host" },
        DawCase { "https://s.test/plugintest?x=1&xdaw=2",        "https://s.test/plugintest?x=1&xdaw=2", "https://s.test/plugintest?x=1&xdaw=2&daw=host" },
        DawCase { "https://s.test/plugintest",                   "https://s.test/plugintest",           "https://s.test/plugintest?daw=host" },
        // the last parameter takes the fragment with it
        DawCase { "https://s.test/plugintest?x=1&daw=Old#frag",  "https://s.test/plugintest?x=1",       "https://s.test/plugintest?x=1&daw=host" },
        // only the first of two goes; the old one stays before the new one
        DawCase { "https://s.test/plugintest?daw=A&daw=B",       "https://s.test/plugintest?daw=B",     "https://s.test/plugintest?daw=B&daw=host" },
        // case is kept: DAW is another parameter
        DawCase { "https://s.test/plugintest?DAW=Old",           "https://s.test/plugintest?DAW=Old",   "https://s.test/plugintest?DAW=Old&daw=host" },
        DawCase { "",                                            "",                                    "?daw=host" }));

    TEST (DawParameterValue, HostDescriptionIsEscaped)
    {
        EXPECT_EQ (velmarine::userPageAddress ("https://s.test/plugintest", "Ableton Live & Co"),
                   "https://s.test/plugintest?daw=Ableton%20Live%20%26%20Co");
    }

    //==============================================================================
    TEST (DawParameterValue, HostsOwnNameWhereJuceKnowsNone)
    {
        struct Case { const char* juce; const char* reported; const char* program; const char* expected; };
        const Case cases[] = {
            // known hosts keep JUCE's description, whatever they report
            { "Ardour", "Ardour 7.3", "ardour-7.3.0", "Ardour" },
            { "Bitwig Studio", "", "", "Bitwig Studio" },
            // an unknown host: the name it reports, else its program's name
            { "Unknown", "Qtractor", "qtractor", "Qtractor" },
            { "Unknown", "", "jalv.gtk3", "jalv.gtk3" },
            { "Unknown", "", "", "Unknown" },
            // internal names given by hosts users know by another name
            { "Unknown", "libcarla_standalone2", "python3.11", "Carla" },
            { "Unknown", "qtractorVst3PluginHost", "qtractor", "Qtractor" },
            { "Unknown", "", "qtractor", "Qtractor" },
            { "Unknown", "libcarla_standalone2x", "", "libcarla_standalone2x" },
        };

        for (const auto& c : cases)
            EXPECT_EQ (velmarine::hostDescriptionFor (c.juce, c.reported, c.program), juce::String (c.expected))
                << c.juce << " / " << c.reported << " / " << c.program;
    }

    TEST (DawParameterValue, RunningHostIsDescribedByItsNameOrItsProgram)
    {
        // This test program means nothing to JUCE: its file name stands in for a host that
        // reports no name.
        ASSERT_EQ (juce::String (juce::PluginHostType().getHostDescription()), "Unknown");
        const auto program = juce::File (juce::PluginHostType::getHostPath()).getFileName();
        ASSERT_TRUE (program.startsWith ("plugin_webview_test")) << program;

        EXPECT_EQ (velmarine::currentHostDescription(), program);
        EXPECT_EQ (velmarine::currentHostDescription (juce::String::fromUTF8 ("Stand-in DAW \xc3\xa9")),
                   juce::String::fromUTF8 ("Stand-in DAW \xc3\xa9"));
    }
}
