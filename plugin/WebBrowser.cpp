#include "WebBrowser.h"
#include "BuildSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmarine
{
    //==============================================================================
    HttpsAuthority parseHttpsAuthority (const juce::String& url)
    {
        static const juce::String scheme { "https://" };

        if (! url.startsWithIgnoreCase (scheme))
            return {};

        const auto rest = url.substring (scheme.length());

        // "https:///host" and "https:////host" name the host after the extra slashes for a browser.
        if (rest.startsWithChar ('/'))
            return {};

        // Where the authority ends for both readers. Before that point a browser drops tabs and
        // newlines, trims spaces and control characters and reads a backslash as a slash, any of
        // which can move where its host ends: the host and port checks below let none of them
        // through. After it, such characters cannot change the host and are left to the page.
        const auto end = rest.indexOfAnyOf ("/?#");
        const auto authority = end < 0 ? rest : rest.substring (0, end);

        // User information: "https://service:x@other/" is a page of "other" for a browser.
        if (authority.containsChar ('@'))
            return {};

        const auto colon = authority.indexOfChar (':');
        const auto host = colon < 0 ? authority : authority.substring (0, colon);

        if (host.isEmpty() || ! host.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"))
            return {};

        int port = 0;

        if (colon >= 0)
        {
            const auto portText = authority.substring (colon + 1);

            if (portText.isEmpty() || portText.length() > 5 || ! portText.containsOnly ("0123456789"))
                return {};

            port = portText.getIntValue();

            if (port < 1 || port > 65535)
                return {};
        }

        return { true, host, port };
    }

    bool isServicePage (const juce::String& url, const juce::String& domain)
    {
        if (domain.isEmpty() || ! url.startsWithIgnoreCase ("https://"))
            return false;

        if (! juce::URL (url).getDomain().equalsIgnoreCase (domain))
            return false;

        // juce::URL ends the host at the first ':' or '/', a browser at the '@' of user
        // information and at characters it ignores or reads as separators: both must agree.
        const auto authority = parseHttpsAuthority (url);
        return authority.valid && authority.host.equalsIgnoreCase (domain);
    }

    bool isProjectPage (const juce::String& url, const juce::String& domain)
    {
        if (! isServicePage (url, domain))
            return false;

        const auto path = juce::URL (url).getSubPath (false);
        return path == "plugintest" || path.startsWith ("plugin/");
    }

    juce::String removeFirstDawParameter (const juce::String& url)
    {
        auto i = url.indexOf ("?daw=");

        if (i < 0)
            i = url.indexOf ("&daw=");

        if (i < 0)
            return url;

        const auto j = url.indexOfChar (i + 1, '&');

        if (j < 0)
            return url.substring (0, i);

        auto rest = url.substring (j);

        if (url[i] == '?')
            rest = "?" + rest.substring (1);

        return url.substring (0, i) + rest;
    }

    juce::String userPageAddress (const juce::String& url, const juce::String& hostDescription)
    {
        return juce::URL (removeFirstDawParameter (url))
                   .withParameter ("daw", hostDescription)
                   .toString (true);
    }

    juce::String currentHostDescription()
    {
        return juce::PluginHostType().getHostDescription();
    }

    bool displayIsAvailable()
    {
        // The helper process shows the page through GTK, which finds its X server through
        // DISPLAY only; JUCE needs a working connection to embed it.
        const auto* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == 0)
            return false;

        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    //==============================================================================
    namespace bridge
    {
        bool isText (const juce::var& v)   { return v.isString(); }
        bool isNumber (const juce::var& v) { return v.isDouble() || v.isInt(); }

        juce::String setProjectUrl (const juce::Array<juce::var>& args,
                                    const juce::String& domain,
                                    const std::function<void (const juce::String&)>& recordAddress,
                                    const std::function<void (const juce::String&)>& onProjectUrlChanged)
        {
            if (args.size() != 1 || ! isText (args.getReference (0)))
                return invalidProjectUrl;

            const auto url = args.getReference (0).toString();

            if (! isProjectPage (url, domain))
                return invalidProjectUrl;

            if (recordAddress)
                recordAddress (url);

            if (onProjectUrlChanged)
                onProjectUrlChanged (url);

            return ok;
        }

        juce::String passNumber (const juce::Array<juce::var>& args,
                                 const std::function<void (double)>& callback)
        {
            if (args.isEmpty() || ! isNumber (args.getReference (0)))
                return invalidArgument;

            const auto value = static_cast<double> (args.getReference (0));

            if (callback)
                callback (value);

            return ok;
        }

        juce::String exportMarkers (const juce::Array<juce::var>& args,
                                    const std::function<juce::Result (const juce::String&)>& onExportMarkers)
        {
            if (args.isEmpty() || ! isText (args.getReference (0)))
                return invalidArgument;

            if (! onExportMarkers)
                return exportUnavailable;

            const auto result = onExportMarkers (args.getReference (0).toString());

            if (result.wasOk())
                return ok;

            return "Error: " + result.getErrorMessage();
        }

        juce::String startBackgroundBroadcast (const juce::Array<juce::var>& args,
                                               const std::function<void (const juce::String&, const juce::String&)>& onStartBroadcast)
        {
            if (args.size() != 2 || ! isText (args.getReference (0)) || ! isText (args.getReference (1)))
                return invalidArgument;

            if (onStartBroadcast)
                onStartBroadcast (args.getReference (0).toString(), args.getReference (1).toString());

            return ok;
        }

        juce::String stopBackgroundBroadcast (const juce::Array<juce::var>&,
                                              const std::function<void()>& onStopBroadcast)
        {
            if (onStopBroadcast)
                onStopBroadcast();

            return ok;
        }
    }
}

//==============================================================================
namespace
{
    // JUCE's Linux web view talks to its helper process through two pipes. When the helper dies
    // (crash, out-of-memory kill), two things would take the host down:
    //  - the next command written to the helper raises SIGPIPE, whose default action ends the
    //    process;
    //  - the web view's reader thread sees end-of-file on the reply pipe and retries the read
    //    forever without ever checking whether it should stop, so closing the editor hangs.
    //
    // SIGPIPE: while a web view exists and SIGPIPE has its default action, a handler that does
    // nothing is installed, so a write to a dead helper fails with EPIPE instead. A host that
    // ignores or handles SIGPIPE itself is left as it is. A handler, unlike SIG_IGN, is reset
    // to the default in programs that the host starts meanwhile, and the previous action comes
    // back when the last web view is gone (unless someone else changed it since).
    //
    // End-of-file: the guard keeps a second write end of the helper's reply pipe open (opened
    // through /proc, never written to). With it the reply pipe never reaches end-of-file, so
    // after the helper's death the reader finds no data, waits in poll as usual and stops when
    // the web view is destroyed.
    void doNothingOnSignal (int) {}

    class SigpipeGuard
    {
    public:
        static void acquire()
        {
            const std::scoped_lock l (lock);

            if (users++ > 0)
                return;

            struct sigaction current {};

            if (sigaction (SIGPIPE, nullptr, &current) != 0)
                return;

            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
                return;

            struct sigaction replacement {};
            replacement.sa_handler = doNothingOnSignal;
            sigemptyset (&replacement.sa_mask);
            replacement.sa_flags = SA_RESTART;

            installed = sigaction (SIGPIPE, &replacement, &previous) == 0;
        }

        static void release()
        {
            const std::scoped_lock l (lock);

            if (users == 0 || --users > 0 || ! installed)
                return;

            installed = false;
            struct sigaction current {};

            if (sigaction (SIGPIPE, nullptr, &current) == 0
                && (current.sa_flags & SA_SIGINFO) == 0
                && current.sa_handler == doNothingOnSignal)
            {
                sigaction (SIGPIPE, &previous, nullptr);
            }
        }

    private:
        static inline std::mutex lock;
        static inline int users = 0;
        static inline bool installed = false;
        static inline struct sigaction previous {};
    };

    std::string readSmallFile (const std::string& path)
    {
        std::string text;
        const auto fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            return text;

        char buffer[4096];

        for (;;)
        {
            const auto n = read (fd, buffer, sizeof (buffer));

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0 || text.size() > 1 << 20)
                break;

            text.append (buffer, static_cast<size_t> (n));
        }

        close (fd);
        return text;
    }

    struct HelperProcess
    {
        pid_t pid = 0;
        int commandReadFd = -1; // the helper's own numbers for the read end of its command pipe
        int replyWriteFd = -1;  // and for the write end of its reply pipe
    };

    // The web view helpers that this process has started: its children whose command line
    // carries JUCE's helper marker followed by the helper's two pipe descriptors.
    std::vector<HelperProcess> findHelperProcesses()
    {
        std::vector<HelperProcess> helpers;
        const auto self = getpid();

        auto* dir = opendir ("/proc");

        if (dir == nullptr)
            return helpers;

        while (auto* entry = readdir (dir))
        {
            const std::string name { entry->d_name };

            if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            const auto stat = readSmallFile ("/proc/" + name + "/stat");
            const auto nameEnd = stat.rfind (')');

            if (nameEnd == std::string::npos)
                continue;

            // After the command name: " <state> <ppid> ..."
            int parent = 0;
            char state = 0;

            if (std::sscanf (stat.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2 || parent != self)
                continue;

            const auto cmdline = readSmallFile ("/proc/" + name + "/cmdline");
            std::vector<std::string> args;

            for (size_t start = 0; start < cmdline.size();)
            {
                const auto end = cmdline.find ('\0', start);
                args.push_back (cmdline.substr (start, end == std::string::npos ? std::string::npos : end - start));

                if (end == std::string::npos)
                    break;

                start = end + 1;
            }

            for (size_t i = 0; i + 2 < args.size(); ++i)
            {
                if (args[i] == "--juce-gtkwebkitfork-child")
                {
                    const auto commandFd = std::atoi (args[i + 1].c_str());
                    const auto replyFd = std::atoi (args[i + 2].c_str());

                    if (commandFd > 0 && replyFd > 0)
                        helpers.push_back ({ static_cast<pid_t> (std::atoi (name.c_str())), commandFd, replyFd });

                    break;
                }
            }
        }

        closedir (dir);
        return helpers;
    }
}

struct WebBrowser::HelperProcessGuard
{
    HelperProcessGuard()
    {
        SigpipeGuard::acquire();

        for (const auto& helper : findHelperProcesses())
            knownHelpers.insert (helper.pid);
    }

    // Runs after the web view is gone.
    ~HelperProcessGuard()
    {
        for (auto fd : replyPipeEnds)
            close (fd);

        SigpipeGuard::release();
    }

    // Called once the web view exists: its helper is the one child that was not there before.
    void watchNewHelper()
    {
        for (const auto& helper : findHelperProcesses())
        {
            if (knownHelpers.count (helper.pid) != 0)
                continue;

            const auto path = "/proc/" + std::to_string (helper.pid) + "/fd/" + std::to_string (helper.replyWriteFd);
            const auto fd = open (path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

            if (fd < 0)
                continue;

            struct stat info {};

            if (fstat (fd, &info) != 0 || ! S_ISFIFO (info.st_mode))
            {
                close (fd);
                continue;
            }

            replyPipeEnds.push_back (fd);
        }
    }

    std::set<pid_t> knownHelpers;
    std::vector<int> replyPipeEnds;
};

//==============================================================================
DemoBrowserComponent::DemoBrowserComponent (const juce::WebBrowserComponent::Options& options,
                                            juce::TextEditor& box)
    : juce::WebBrowserComponent (options), addressBox (box)
{
}

DemoBrowserComponent::~DemoBrowserComponent() = default;

bool DemoBrowserComponent::pageAboutToLoad (const juce::String& newURL)
{
    if (! velmarine::isServicePage (newURL, velmarine::build::serviceDomain()))
        return false;

    addressBox.setText (newURL, false);
    return true;
}

void DemoBrowserComponent::newWindowAttemptingToLoad (const juce::String& newURL)
{
    addressBox.setText (newURL, false);
    goToURL (newURL);
}

namespace
{
    // JUCE loads WebKit, GTK and libsoup into the host to talk to its web view, and unloads them
    // with its own statics while threads that WebKit started may still run, which can crash the
    // host when it quits or unloads the plug-in. Libraries opened here once with RTLD_NODELETE
    // stay mapped for the life of the process, whoever closes them later.
    void keepWebKitLoaded()
    {
        static std::once_flag once;
        std::call_once (once, []
        {
            for (const char* name : { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
                                      "libsoup-3.0.so", "libgtk-3.so" })
                dlopen (name, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        });
    }
}

//==============================================================================
WebBrowser::WebBrowser()
{
    setOpaque (true);

    addAndMakeVisible (addressBox);
    addressBox.setTextToShowWhenEmpty ("Enter a web address", juce::Colours::grey);
    addressBox.onReturnKey = [this] { loadAddressBoxText(); };

    // Without a display the helper process could not show anything: the component then
    // stays empty instead of starting a helper that dies at once.
    if (velmarine::displayIsAvailable())
    {
        using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
        using Args = juce::Array<juce::var>;
        namespace bridge = velmarine::bridge;

        const auto options = juce::WebBrowserComponent::Options {}
            .withNativeIntegrationEnabled()
            .withNativeFunction ("setProjectUrl", [this] (const Args& args, Completion completion)
            {
                completion (bridge::setProjectUrl (args,
                                                   velmarine::build::serviceDomain(),
                                                   [this] (const juce::String& url) { addressBox.setText (url, false); },
                                                   onProjectUrlChanged));
            })
            .withNativeFunction ("seekToTime", [this] (const Args& args, Completion completion)
            {
                completion (bridge::passNumber (args, onSeekToTime));
            })
            .withNativeFunction ("setOffset", [this] (const Args& args, Completion completion)
            {
                completion (bridge::passNumber (args, onSetOffset));
            })
            .withNativeFunction ("exportMarkers", [this] (const Args& args, Completion completion)
            {
                completion (bridge::exportMarkers (args, onExportMarkers));
            })
            .withNativeFunction ("startBackgroundBroadcast", [this] (const Args& args, Completion completion)
            {
                completion (bridge::startBackgroundBroadcast (args, onStartBroadcast));
            })
            .withNativeFunction ("stopBackgroundBroadcast", [this] (const Args& args, Completion completion)
            {
                completion (bridge::stopBackgroundBroadcast (args, onStopBroadcast));
            });

        keepWebKitLoaded();
        helperGuard = std::make_unique<HelperProcessGuard>();
        webView = std::make_unique<DemoBrowserComponent> (options, addressBox);
        helperGuard->watchNewHelper();
        addAndMakeVisible (*webView);
    }

    addAndMakeVisible (goButton);
    addAndMakeVisible (backButton);
    addAndMakeVisible (forwardButton);

    goButton.onClick = [this] { loadAddressBoxText(); };
    backButton.onClick = [this] { if (webView != nullptr) webView->goBack(); };
    forwardButton.onClick = [this] { if (webView != nullptr) webView->goForward(); };

    addressBox.setColour (juce::TextEditor::textColourId, juce::Colours::black);
}

WebBrowser::~WebBrowser() = default;

void WebBrowser::loadAddressBoxText()
{
    if (webView != nullptr)
        webView->goToURL (addressBox.getText());
}

void WebBrowser::goToUserPage (const juce::String& url)
{
    const auto address = velmarine::userPageAddress (url, velmarine::currentHostDescription());

    if (webView != nullptr)
        webView->goToURL (address);
}

juce::String WebBrowser::getCurrentURL() const
{
    return addressBox.getText();
}

void WebBrowser::emitEventToFrontend (const juce::String& eventName, const juce::var& payload)
{
    if (webView != nullptr)
        webView->emitEventIfBrowserIsVisible (juce::Identifier (eventName), payload);
}

void WebBrowser::lookAndFeelChanged()
{
    addressBox.applyFontToAllText (addressBox.getFont(), true);
}

void WebBrowser::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::white);
}

void WebBrowser::resized()
{
    if (webView != nullptr)
        webView->setBounds (0, 0, getWidth(), getHeight());
}
