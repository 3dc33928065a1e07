// WebKit keeps a page's HTTP cache under the user's cache folder and what the page stores
// (local storage, IndexedDB) under the user's data folder, each in a folder named after the
// program that shows the page. A host made with JUCE's VST3 hosting loads the test bundle and
// opens its window again and again on a page that stores a value in local storage and in
// IndexedDB in its first window and reports what it finds in every window: the values must
// reach the later windows, and all windows, also two of two instances open at once, must use
// one cache folder and one data folder of the same name, so that no window leaves new folders
// behind. The cache, data and home folders are private to each test and inherited by the web
// view's helper. Run by webview/run-e2e.sh (display, trusted test certificate).
#include "LoopbackService.h"
#include "../EditorTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace velmarine::host;

namespace
{
    // "<window>:<local storage>/<IndexedDB>": what the page found in each when it loaded; with
    // "store" in its query the page then stores a value in both for the windows after it, and
    // reports once IndexedDB has committed it.
    const char* const page = R"html(<!doctype html>
<html><body>stored data page
<script type="module">
  const query = new URLSearchParams (location.search);
  const report = (text) => fetch ("/report/seen", { method: "POST", body: query.get ("window") + ":" + text });
  const done = (request) => new Promise ((resolve, reject) => {
    request.onsuccess = () => resolve (request.result);
    request.onerror = () => reject (request.error);
  });

  try {
    const opening = indexedDB.open ("velmarine", 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore ("values");
    const db = await done (opening);

    const kept = localStorage.getItem ("session") ?? "nothing";
    const stored = (await done (db.transaction ("values").objectStore ("values").get ("session"))) ?? "nothing";

    if (query.has ("store")) {
      localStorage.setItem ("session", "signed in");
      const writing = db.transaction ("values", "readwrite");
      writing.objectStore ("values").put ("signed in", "session");
      await new Promise ((resolve, reject) => { writing.oncomplete = resolve; writing.onerror = () => reject (writing.error); });
    }

    report (kept + "/" + stored);
  } catch (e) {
    report ("failed: " + e);
  }
</script></body></html>)html";

    // The names of the folders directly inside a folder.
    std::set<std::string> foldersIn (const juce::File& parent)
    {
        std::set<std::string> names;

        for (const auto& f : parent.findChildFiles (juce::File::findDirectories, false))
            names.insert (f.getFileName().toStdString());

        return names;
    }

    // The web view's folders: those in the cache folder that hold WebKit's HTTP cache, and
    // those of the same names in the data folder.
    struct WebViewFolders
    {
        std::set<std::string> cache, data;
    };

    class WebViewDataFolders : public LoopbackPluginTest<>
    {
    protected:
        WebViewDataFolders() : LoopbackPluginTest (page) {}

        // The next window of the instance opens the page with this query.
        void openNext (juce::AudioPluginInstance& plugin, const std::string& query)
        {
            restoreProjectPage (plugin, service.pageOrigin() + "/plugintest?" + query);
        }

        bool waitForReports (size_t count)
        {
            return pumpUntil ([&] { return service.reports ("seen").size() >= count; }, 60000);
        }

        WebViewFolders webViewFolders() const
        {
            WebViewFolders found;
            found.data = foldersIn (folders.dataFolder());

            for (const auto& name : foldersIn (folders.cacheFolder()))
                if (folders.cacheFolder().getChildFile (name).getChildFile ("WebKitCache").isDirectory())
                    found.cache.insert (name);

            return found;
        }

        velmarine::test::IsolatedUserFolders folders;
    };

    std::string joined (const std::set<std::string>& names)
    {
        std::string text;

        for (const auto& name : names)
            text += (text.empty() ? "" : ", ") + name;

        return "{" + text + "}";
    }
}

TEST_F (WebViewDataFolders, WhatThePageStoredReachesLaterWindowsAndAllWindowsShareTheirFolders)
{
    std::vector<WebViewFolders> afterWindow;

    for (int window = 1; window <= 3; ++window)
    {
        openNext (*instance, "window=" + std::to_string (window) + (window == 1 ? "&store" : ""));

        {
            HostedEditorWindow editor (*instance);
            ASSERT_NE (editor.get(), nullptr);
            ASSERT_TRUE (waitForReports ((size_t) window)) << "window " << window << " did not load its page";
        }

        afterWindow.push_back (webViewFolders());
        std::printf ("[ FIGURES  ] after window %d: cache %s, data %s\n", window,
                     joined (afterWindow.back().cache).c_str(), joined (afterWindow.back().data).c_str());
    }

    EXPECT_EQ (service.reports ("seen"), (std::vector<std::string> { "1:nothing/nothing", "2:signed in/signed in", "3:signed in/signed in" }));

    for (size_t i = 0; i < afterWindow.size(); ++i)
    {
        EXPECT_EQ (afterWindow[i].cache.size(), 1u) << "cache folders after window " << i + 1 << ": " << joined (afterWindow[i].cache);
        EXPECT_EQ (afterWindow[i].data, afterWindow[i].cache) << "after window " << i + 1;
        EXPECT_EQ (afterWindow[i].cache, afterWindow.front().cache) << "window " << i + 1 << " used other folders than the first";
    }

    // Named after the plug-in, whose module is "<bundle name>.so".
    const auto pluginName = juce::File (VELMARINE_LOOPBACK_BUNDLE).getFileNameWithoutExtension().toStdString();
    EXPECT_EQ (afterWindow.back().cache, (std::set<std::string> { pluginName }));
}

TEST_F (WebViewDataFolders, TwoWindowsOpenAtOnceBothLoadAndFindWhatAnEarlierWindowStored)
{
    openNext (*instance, "window=first&store");

    {
        HostedEditorWindow editor (*instance);
        ASSERT_NE (editor.get(), nullptr);
        ASSERT_TRUE (waitForReports (1)) << "the first window did not load its page";
    }

    auto second = loadLoopbackPlugin (48000.0, 480);
    ASSERT_NE (second, nullptr);
    openNext (*instance, "window=a");
    openNext (*second, "window=b");

    {
        HostedEditorWindow a (*instance), b (*second);
        ASSERT_NE (a.get(), nullptr);
        ASSERT_NE (b.get(), nullptr);
        EXPECT_TRUE (waitForReports (3)) << "the two windows open at once did not both load their pages";
    }

    auto seen = service.reports ("seen");
    ASSERT_FALSE (seen.empty());
    std::sort (seen.begin() + 1, seen.end());
    EXPECT_EQ (seen, (std::vector<std::string> { "first:nothing/nothing", "a:signed in/signed in", "b:signed in/signed in" }));

    const auto after = webViewFolders();
    std::printf ("[ FIGURES  ] after two windows at once: cache %s, data %s\n",
                 joined (after.cache).c_str(), joined (after.data).c_str());
    EXPECT_EQ (after.cache.size(), 1u) << joined (after.cache);
    EXPECT_EQ (after.data, after.cache);
}
