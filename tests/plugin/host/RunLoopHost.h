#pragma once

// A host stand-in that speaks the VST3 interfaces itself, without JUCE, and drives the plug-in
// its own way, as some DAWs do:
// - it implements the VST3 Linux run loop and services the plug-in's descriptors and timers
//   only every P ms (pace 0: as soon as a descriptor is ready), from the thread that runs the
//   test, which is the plug-in's message thread;
// - its audio thread calls process only while the host chooses to (a host that has nothing to
//   feed the plug-in, such as an unmonitored track while the transport stands, calls nothing);
// - it shows the plug-in's view in an X window of its own, which takes the keyboard as GTK's
//   windows do: the window manager's WM_TAKE_FOCUS puts the focus on a focus window of the
//   host's inside it, where the host counts the keys it gets;
// - it records what the plug-in tells it of its state through its component handler;
// - it reports a name of its own through its host context, or none.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay; // Xlib's Display

namespace velmarine::standin
{
    using namespace Steinberg;

    // The run loop that the plug-in registers its descriptors and timers with.
    class HostRunLoop final : public Linux::IRunLoop
    {
    public:
        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override;
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override;
        tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override;
        tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override;
        tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override;

        // Polls the registered descriptors for at most timeoutMs and calls the handlers of the
        // ready ones, then the timers that are due.
        void service (int timeoutMs);

    private:
        struct Registration
        {
            Linux::IEventHandler* handler;
            int fd;
        };

        struct TimerRegistration
        {
            Linux::ITimerHandler* handler;
            std::chrono::milliseconds interval;
            std::chrono::steady_clock::time_point due;
        };

        bool isRegistered (Linux::IEventHandler* handler, int fd) const;

        std::vector<Registration> handlers;
        std::vector<TimerRegistration> timers;
    };

    // What the plug-in told the host of its state through its component handler (setDirty),
    // on the message thread.
    struct HandlerLog
    {
        std::atomic<int> dirtyTrue { 0 };
        std::atomic<int> dirtyFalse { 0 };
    };

    // The host's transport as the audio thread hands it to the plug-in, and what it last did.
    struct AudioState
    {
        std::atomic<bool> processing { true };  // false: process is not called at all
        std::atomic<bool> playing { false };
        std::atomic<int64_t> locateTo { -1 };   // samples; taken by the audio thread's next block

        // Written by the audio thread.
        std::atomic<int64_t> position { 0 };            // samples of the last block processed
        std::atomic<int64_t> lastProcessBeganWallMs { 0 };  // wall clock, around the last call
        std::atomic<int64_t> lastProcessEndedWallMs { 0 };
        std::atomic<int64_t> locatedAtNs { 0 };         // steady clock: first block after a locate
        std::atomic<int64_t> changedAtNs { 0 };         // steady clock: first block after a change
        std::atomic<int64_t> changedAtWallMs { 0 };     // the same, by the wall clock
    };

    class RunLoopHost
    {
    public:
        static constexpr double sampleRate = 48000.0;
        static constexpr int blockSize = 480;  // 10 ms

        // Loads the bundle's module and creates the plug-in's component and controller with a
        // host context that reports hostName (none when empty). Check isLoaded() afterwards.
        RunLoopHost (const std::string& bundle, std::string hostName);
        ~RunLoopHost();

        RunLoopHost (const RunLoopHost&) = delete;
        RunLoopHost& operator= (const RunLoopHost&) = delete;

        bool isLoaded() const { return component != nullptr && controller != nullptr && processor != nullptr; }
        std::string loadError() const { return error; }

        // The host's pace: services every paceMs milliseconds, or at once when 0.
        void setPace (int paceMs);
        int pace() const { return paceMs; }

        // Services the run loop at the current pace until done() holds or the time is up;
        // tells whether done() held.
        bool runUntil (const std::function<bool()>& done, std::chrono::milliseconds timeout);
        void runFor (std::chrono::milliseconds duration) { runUntil ({}, duration); }

        // Opens the plug-in's view in a window of the host's; closes it again.
        bool openView();
        void closeView();
        bool isViewOpen() const { return view != nullptr; }

        // Destroys the host's window, and with it every window inside, the view kept open;
        // closes the view after that, as some hosts do when the user closes a plug-in window.
        void destroyWindow();
        void destroyWindowThenCloseView() { destroyWindow(); closeView(); }

        // Hides the host's window and shows it again, the view kept (Ardour's way of closing
        // and reopening a plug-in window).
        void hideWindow();
        void showWindow();

        // Gives the view a size, as a host that lays out its window does: the host's window
        // takes it too, at least 1 x 1.
        bool resizeView (int width, int height);

        // What the view answers about its size: getSize (0 x 0 when it answers nothing), and
        // checkSizeConstraint for a size the host would like to give it.
        ViewRect viewSize();
        ViewRect constrainedViewSize (int width, int height);
        bool canResizeView();

        // The sizes the plug-in asked the host for through resizeView, oldest first.
        std::vector<ViewRect> requestedViewSizes() const;
        void forgetRequestedViewSizes();

        // Sets the plug-in's state as a host that reopens a project does.
        bool setComponentState (const std::string& bytes);
        std::string componentState();

        // The host's own X connection and the window that holds the view (0 when none).
        ::_XDisplay* hostDisplay() const { return display; }
        unsigned long hostWindow() const { return window; }

        // The key presses that reached the host's own window (its focus window) so far, and
        // the times the window manager has handed the host the keyboard (WM_TAKE_FOCUS).
        int keysReceived() const { return hostKeys; }
        int focusHandovers() const { return takeFocusCount; }

        // Unloads the plug-in's module when the host goes, after ModuleExit (hosts that unload
        // plug-ins they no longer use); by default it stays loaded until the process ends.
        void unloadModuleWhenDone() { unloadModule = true; }

        AudioState& audio() { return audioState; }
        HandlerLog& handlerLog() { return log; }

    private:
        class HostContext;
        class Frame;
        class ComponentHandler;
        class MemoryStream;

        void audioThreadLoop();

        std::string error;
        int paceMs = 0;
        std::chrono::steady_clock::time_point nextService;

        HostRunLoop runLoop;
        HandlerLog log;
        AudioState audioState;
        HostContext* hostContext = nullptr;
        Frame* frame = nullptr;
        ComponentHandler* componentHandler = nullptr;

        void* module = nullptr;
        IPluginFactory* factory = nullptr;
        Vst::IComponent* component = nullptr;
        Vst::IAudioProcessor* processor = nullptr;
        Vst::IEditController* controller = nullptr;
        Vst::IConnectionPoint* componentConnection = nullptr;
        Vst::IConnectionPoint* controllerConnection = nullptr;

        // The host's own X connection and window (Xlib's Display and Window; Xlib's names are
        // kept out of this header, where they would clash with GoogleTest's).
        IPlugView* view = nullptr;
        ::_XDisplay* display = nullptr;
        unsigned long window = 0, focusWindow = 0;
        unsigned long wmProtocols = 0, wmTakeFocus = 0;
        int hostKeys = 0, takeFocusCount = 0;

        void handleHostEvent (const void* xEvent);

        bool unloadModule = false;
        std::atomic<bool> audioRunning { false };
        std::thread audioThread;
    };
}
