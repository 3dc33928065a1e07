// The service page rule, the project page rule and the rewrite of the "daw" parameter.

#include "WebBrowser.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <glib.h>
#include <gtest/gtest.h>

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
        // whitespace and control characters are dropped or trimmed by a browser
        "https://velmarine.test:\t@evil.com/plugintest",
        "https://velmarine.test:\n@evil.com/plugintest",
        "https://velmarine.test\t/plugintest",
        "https://velmarine.test /plugintest",
        " https://velmarine.test/plugintest",
        "https://velmarine.test/plugintest ",
        "https://velmarine.test/plugin test",
        "https://velmarine.test/plugintest\x01",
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

    // GLib's RFC 3986 parser (on which libsoup, WebKitGTK's network layer, builds) as an independent
    // reader: no address that the rule accepts may have another host, a user information part
    // or another scheme for it; and the table holds addresses on which juce::URL alone would be
    // fooled, so the check is not empty.
    TEST (ServicePageRuleAgainstGLib, AcceptedAddressesHaveTheSameHostForGLib)
    {
        std::vector<juce::String> addresses;

        for (const auto& c : ruleCases)
            addresses.push_back (c.url);

        for (const auto* a : hostileAddresses)
            addresses.push_back (a);

        int foolsJuceAlone = 0;

        for (const auto& url : addresses)
        {
            GError* error = nullptr;
            GUri* uri = g_uri_parse (url.toRawUTF8(), G_URI_FLAGS_NONE, &error);
            const juce::String glibHost = uri != nullptr && g_uri_get_host (uri) != nullptr ? g_uri_get_host (uri) : "";
            const bool glibHttps = uri != nullptr && juce::String (g_uri_get_scheme (uri)).equalsIgnoreCase ("https");
            const bool glibUserInfo = uri != nullptr && g_uri_get_userinfo (uri) != nullptr;

            if (velmarine::isServicePage (url, domain))
            {
                EXPECT_NE (uri, nullptr) << url;
                EXPECT_TRUE (glibHttps) << url;
                EXPECT_FALSE (glibUserInfo) << url;
                EXPECT_TRUE (glibHost.equalsIgnoreCase (domain)) << url << " -> " << glibHost;
            }
            else if (url.startsWithIgnoreCase ("https://")
                     && juce::URL (url).getDomain().equalsIgnoreCase (domain)
                     && ! (glibHost.equalsIgnoreCase (domain) && ! glibUserInfo))
            {
                ++foolsJuceAlone;
            }

            if (uri != nullptr)
                g_uri_unref (uri);

            if (error != nullptr)
                g_error_free (error);
        }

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

    TEST (DawParameterValue, HostDescriptionComesFromPluginHostType)
    {
        EXPECT_EQ (velmarine::currentHostDescription(), juce::String (juce::PluginHostType().getHostDescription()));
        EXPECT_TRUE (velmarine::currentHostDescription().isNotEmpty());
    }
}
