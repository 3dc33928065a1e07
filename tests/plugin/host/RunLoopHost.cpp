#include "RunLoopHost.h"

#include <pluginterfaces/base/ibstream.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace Steinberg
{
    // Gives these interfaces' iid constants their definitions in this file, for the comparisons in
    // sameIid and the queryInterface methods below.
    DEF_CLASS_IID (IPlugView)
    DEF_CLASS_IID (IPlugFrame)
    DEF_CLASS_IID (Linux::IRunLoop)
}

namespace velmarine::standin
{
    using Clock = std::chrono::steady_clock;

    namespace
    {
        // Compares a raw 16-byte TUID, as a caller passes it, with an FUID constant.
        bool sameIid (const TUID a, const FUID& b) { return FUnknownPrivate::iidEqual (a, b); }

        // Steady-clock nanoseconds, the same clock as the run loop's timers: only differences
        // between two of these values mean anything.
        int64_t nowNs()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();
        }

        // Wall-clock milliseconds since the epoch, computed as wallClockMs in PageCommandService
        // computes them, so audio timestamps can be set against the moments database patches
        // arrived.
        int64_t wallMs()
        {
            using namespace std::chrono;
            return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
        }
    }

    //==========================================================================================
    tresult PLUGIN_API HostRunLoop::queryInterface (const TUID iid, void** obj)
    {
        // The run loop answers both for IRunLoop and for FUnknown, and both come back as the same
        // IRunLoop pointer.
        if (sameIid (iid, Linux::IRunLoop::iid) || sameIid (iid, FUnknown::iid))
        {
            *obj = static_cast<Linux::IRunLoop*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API HostRunLoop::registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd)
    {
        // A null handler or a negative descriptor is refused with nothing registered; a repeated
        // handler and descriptor pair is not, and adds another entry.
        if (handler == nullptr || fd < 0)
            return kInvalidArgument;

        // The reference taken here is dropped by removeRegistrations, once for each entry.
        handler->addRef();
        handlers.push_back ({ handler, fd });
        return kResultTrue;
    }

    namespace
    {
        // Takes a handler's registrations out of a list, then releases them: a release may run
        // the handler's own code, which must not find itself still listed.
        template <typename Registrations, typename Handler>
        tresult removeRegistrations (Registrations& list, Handler* handler)
        {
            // Keeps every other registration in its order and moves all of this handler's entries
            // to the end, so one call removes all of them.
            const auto first = std::stable_partition (list.begin(), list.end(),
                                                      [handler] (const auto& r) { return r.handler != handler; });

            // Nothing to remove: the caller gets kResultFalse, and no reference is released.
            if (first == list.end())
                return kResultFalse;

            // Copied out before the erase, so that each release runs only after the list no longer
            // holds the entry.
            Registrations removed (first, list.end());
            list.erase (first, list.end());

            for (auto& r : removed)
                r.handler->release();

            return kResultTrue;
        }
    }

    tresult PLUGIN_API HostRunLoop::unregisterEventHandler (Linux::IEventHandler* handler)
    {
        return removeRegistrations (handlers, handler);
    }

    // A zero interval is refused, since such a timer would be due on every service.
    tresult PLUGIN_API HostRunLoop::registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
    {
        if (handler == nullptr || milliseconds == 0)
            return kInvalidArgument;

        handler->addRef();
        const auto interval = std::chrono::milliseconds ((int64_t) milliseconds);
        // First due one interval after registration: a timer registered at time t with 16 ms fires
        // on the first service at or after t + 16 ms.
        timers.push_back ({ handler, interval, Clock::now() + interval });
        return kResultTrue;
    }

    tresult PLUGIN_API HostRunLoop::unregisterTimer (Linux::ITimerHandler* handler)
    {
        return removeRegistrations (timers, handler);
    }

    bool HostRunLoop::isRegistered (Linux::IEventHandler* handler, int fd) const
    {
        // Matches handler and descriptor together, so a handler that re-registered under a new
        // descriptor is not called for the old one.
        return std::any_of (handlers.begin(), handlers.end(),
                            [&] (const Registration& r) { return r.handler == handler && r.fd == fd; });
    }

    void HostRunLoop::service (int timeoutMs)
    {
        // Handlers register and unregister while they run: work on a copy, and call only the
        // ones that are still registered.
        const auto snapshot = handlers;
        // Built in the snapshot's order, so fds[i] and snapshot[i] stand for the same
        // registration.
        std::vector<pollfd> fds;

        for (const auto& r : snapshot)
            fds.push_back ({ r.fd, POLLIN, 0 });

        // With no handlers, poll gets no descriptors and only waits out timeoutMs, so a service
        // with nothing registered still takes that long.
        if (::poll (fds.data(), (nfds_t) fds.size(), timeoutMs) > 0)
        {
            for (size_t i = 0; i < fds.size(); ++i)
            {
                // A hang-up or an error also counts as ready, so a handler gets the chance to see
                // its descriptor closed instead of being skipped.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || ! isRegistered (snapshot[i].handler, snapshot[i].fd))
                    continue;

                auto* handler = snapshot[i].handler;
                // The extra reference keeps the handler alive if it unregisters itself, and so
                // drops the run loop's references, inside onFDIsSet.
                handler->addRef();
                handler->onFDIsSet (snapshot[i].fd);
                handler->release();
            }
        }

        // One moment serves for all timers in this pass; a timer that a handler registers now is
        // first due one interval after its registration and is not in dueTimers.
        const auto now = Clock::now();
        const auto dueTimers = timers;

        for (const auto& t : dueTimers)
        {
            if (t.due > now)
                continue;

            // The live entry is looked up again, since an earlier timer's onTimer may have removed
            // this one.
            const auto found = std::find_if (timers.begin(), timers.end(),
                                             [&] (const TimerRegistration& r) { return r.handler == t.handler; });

            if (found == timers.end())
                continue;

            // Rescheduled from now, not from the old due time, and before the call: with a 10 ms
            // interval due at 100 ms and serviced at 125 ms, the next time it is due is 135 ms,
            // with no catch-up calls, and found is not used after onTimer, which may change the
            // list.
            found->due = now + found->interval;
            t.handler->addRef();
            t.handler->onTimer();
            t.handler->release();
        }
    }

    namespace
    {
        // The interface asked of a host object: its own, or the run loop, which a host offers
        // through its context and through its frames alike.
        template <typename Interface>
        tresult ownOrRunLoop (Interface* self, HostRunLoop& runLoop, const TUID iid, void** obj)
        {
            // The object's own interface and FUnknown give back self; IRunLoop is passed on to the
            // run loop, and every other interface is refused.
            if (sameIid (iid, Interface::iid) || sameIid (iid, FUnknown::iid))
            {
                *obj = self;
                return kResultOk;
            }

            if (sameIid (iid, Linux::IRunLoop::iid))
                return runLoop.queryInterface (iid, obj);

            *obj = nullptr;
            return kNoInterface;
        }
    }

    //==========================================================================================
    // The host context: the host's name and its run loop, for the factory and both halves of
    // the plug-in.
    class RunLoopHost::HostContext final : public Vst::IHostApplication
    {
    public:
        // Holds the run loop by reference: RunLoopHost owns both the loop and this object.
        HostContext (HostRunLoop& loop, std::string nameIn) : runLoop (loop), name (std::move (nameIn)) {}

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            return ownOrRunLoop (static_cast<Vst::IHostApplication*> (this), runLoop, iid, obj);
        }

        // The count stays at 1: RunLoopHost deletes this object itself, at the end of its
        // destructor, whatever the plug-in has added or released.
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API getName (Vst::String128 out) override
        {
            // An empty name is reported as kNotImplemented, not as an empty string.
            if (name.empty())
                return kNotImplemented;

            // The name is UTF-8; the host hands it over in UTF-16.
            std::u16string wide;

            for (size_t i = 0; i < name.size();)
            {
                const auto c = (unsigned char) name[i];
                char32_t cp = c;
                int extra = 0;

                // The lead byte decides how many continuation bytes follow; for "é", which is 0xC3
                // 0xA9, cp starts as 0x03 with one extra byte.
                if (c >= 0xF0)      { cp = c & 0x07; extra = 3; }
                else if (c >= 0xE0) { cp = c & 0x0F; extra = 2; }
                else if (c >= 0xC0) { cp = c & 0x1F; extra = 1; }

                // Each continuation byte adds its low six bits, so 0x03 << 6 | 0x29 gives 0xE9; a
                // sequence cut short by the end of the string keeps only the bytes there are.
                for (int k = 1; k <= extra && i + (size_t) k < name.size(); ++k)
                    cp = (cp << 6) | ((unsigned char) name[i + (size_t) k] & 0x3F);

                i += (size_t) extra + 1;

                // Code points above the 16-bit range become a surrogate pair: U+1F600 less 0x10000
                // is 0xF600, giving 0xD83D and then 0xDE00.
                if (cp >= 0x10000)
                {
                    cp -= 0x10000;
                    wide += (char16_t) (0xD800 + (cp >> 10));
                    wide += (char16_t) (0xDC00 + (cp & 0x3FF));
                }
                else
                {
                    wide += (char16_t) cp;
                }
            }

            // String128 holds 128 UTF-16 units, so at most 127 are copied and the last one left is
            // the terminator.
            const auto n = std::min<size_t> (wide.size(), 127);
            std::memcpy (out, wide.data(), n * sizeof (char16_t));
            out[n] = 0;
            return kResultOk;
        }

        // The host makes no objects for the plug-in.
        tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
        {
            *obj = nullptr;
            return kNotImplemented;
        }

    private:
        HostRunLoop& runLoop;
        std::string name;
    };

    // The view's frame: resizes the host's window and offers the run loop.
    class RunLoopHost::Frame final : public IPlugFrame
    {
    public:
        // Keeps references to the host's display and window fields, not their values, so it sees
        // the window openView creates later and the 0 that closeView leaves behind.
        Frame (HostRunLoop& loop, Display*& displayIn, Window& windowIn)
            : runLoop (loop), display (displayIn), window (windowIn) {}

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            return ownOrRunLoop (static_cast<IPlugFrame*> (this), runLoop, iid, obj);
        }

        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* newSize) override
        {
            if (view == nullptr || newSize == nullptr)
                return kInvalidArgument;

            // Every request is recorded, even when no window exists yet, for requestedViewSizes to
            // report.
            requests.push_back (*newSize);

            if (display != nullptr && window != 0)
            {
                // X refuses zero sizes, so the window is at least one pixel each way, while the
                // view still gets the size it asked for.
                XResizeWindow (display, window, (unsigned) std::max (1, newSize->getWidth()),
                               (unsigned) std::max (1, newSize->getHeight()));
                XFlush (display);
            }

            // The result is what the view's own onSize returns.
            return view->onSize (newSize);
        }

        std::vector<ViewRect> requests;

    private:
        HostRunLoop& runLoop;
        Display*& display;
        Window& window;
    };

    // Accepts parameter edits and restarts without acting on them; only setDirty is recorded, in
    // the HandlerLog it shares with RunLoopHost.
    class RunLoopHost::ComponentHandler final : public Vst::IComponentHandler,
                                                public Vst::IComponentHandler2
    {
    public:
        explicit ComponentHandler (HandlerLog& logIn) : log (logIn) {}

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            if (sameIid (iid, Vst::IComponentHandler::iid) || sameIid (iid, FUnknown::iid))
            {
                *obj = static_cast<Vst::IComponentHandler*> (this);
                return kResultOk;
            }

            if (sameIid (iid, Vst::IComponentHandler2::iid))
            {
                *obj = static_cast<Vst::IComponentHandler2*> (this);
                return kResultOk;
            }

            *obj = nullptr;
            return kNoInterface;
        }

        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
        tresult PLUGIN_API performEdit (Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
        tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }

        tresult PLUGIN_API restartComponent (int32) override { return kResultOk; }

        tresult PLUGIN_API setDirty (TBool state) override
        {
            (state ? log.dirtyTrue : log.dirtyFalse).fetch_add (1);
            return kResultOk;
        }

        tresult PLUGIN_API requestOpenEditor (FIDString) override { return kNotImplemented; }
        tresult PLUGIN_API startGroupEdit() override { return kNotImplemented; }
        tresult PLUGIN_API finishGroupEdit() override { return kNotImplemented; }

    private:
        HandlerLog& log;
    };

    // A stream over bytes in memory, for the plug-in's state.
    class RunLoopHost::MemoryStream final : public IBStream
    {
    public:
        // The stream's whole content; at is the read and write position and stays between 0 and
        // the size.
        std::string bytes;
        size_t at = 0;

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            if (sameIid (iid, IBStream::iid) || sameIid (iid, FUnknown::iid))
            {
                *obj = static_cast<IBStream*> (this);
                return kResultOk;
            }

            *obj = nullptr;
            return kNoInterface;
        }

        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
        {
            // A negative count reads nothing, and a read stops at the end: with 10 bytes, at 8,
            // and 4 asked for, 2 are copied.
            const auto n = std::min<size_t> ((size_t) std::max (0, numBytes), bytes.size() - at);
            std::memcpy (buffer, bytes.data() + at, n);
            at += n;

            if (numBytesRead != nullptr)
                *numBytesRead = (int32) n;

            return kResultOk;
        }

        tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
        {
            // Overwrites from at and extends past the end: "abcdef" with at 4 and "WXYZ" written
            // becomes "abcdWXYZ", with at at 8.
            bytes.replace (at, std::min<size_t> ((size_t) numBytes, bytes.size() - at),
                           static_cast<const char*> (buffer), (size_t) numBytes);
            at += (size_t) numBytes;

            if (numBytesWritten != nullptr)
                *numBytesWritten = numBytes;

            return kResultOk;
        }

        tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
        {
            // kIBSeekCur and kIBSeekEnd are relative; every other mode counts from the start.
            int64 base = mode == kIBSeekCur ? (int64) at : mode == kIBSeekEnd ? (int64) bytes.size() : 0;
            const auto target = base + pos;

            // A target before the start or past the end is refused and leaves the position
            // unchanged.
            if (target < 0 || target > (int64) bytes.size())
                return kInvalidArgument;

            at = (size_t) target;

            if (result != nullptr)
                *result = target;

            return kResultOk;
        }

        tresult PLUGIN_API tell (int64* pos) override
        {
            if (pos != nullptr)
                *pos = (int64) at;

            return kResultOk;
        }
    };

    //==========================================================================================
    RunLoopHost::RunLoopHost (const std::string& bundle, std::string hostName)
    {
        // Made before anything is loaded, so that they exist on every early return; the destructor
        // deletes them.
        hostContext = new HostContext (runLoop, std::move (hostName));
        frame = new Frame (runLoop, display, window);
        componentHandler = new ComponentHandler (log);

        // Derives the library's name from the bundle's folder name minus its five-character
        // extension: "/x/Foo.vst3" leads to "/x/Foo.vst3/Contents/x86_64-linux/Foo.so".
        const auto path = bundle + "/Contents/x86_64-linux/" + bundle.substr (bundle.rfind ('/') + 1, bundle.size() - bundle.rfind ('/') - 6) + ".so";
        module = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

        // On each failure below, error names the step and the constructor returns, leaving the
        // later pointers null, which is what the destructor checks for.
        if (module == nullptr)
        {
            error = std::string ("dlopen: ") + dlerror();
            return;
        }

        // ModuleEntry is given the handle from dlopen, and a false result counts as a failure, as
        // a missing symbol does.
        auto entry = (bool (*) (void*)) dlsym (module, "ModuleEntry");
        auto getFactory = (IPluginFactory* (*)()) dlsym (module, "GetPluginFactory");

        if (entry == nullptr || getFactory == nullptr || ! entry (module))
        {
            error = "module entry";
            return;
        }

        factory = getFactory();

        if (factory == nullptr)
        {
            error = "no factory";
            return;
        }

        // As a host that hands its run loop to the whole plug-in, not only to its view: the
        // plug-in's message thread is this thread from here on.
        IPluginFactory3* factory3 = nullptr;

        // Without IPluginFactory3 the factory gets no host context, and only initialize hands one
        // over.
        if (factory->queryInterface (IPluginFactory3::iid, (void**) &factory3) == kResultOk && factory3 != nullptr)
        {
            factory3->setHostContext (hostContext);
            // Drops the reference that the query returned; the factory itself stays held through
            // factory.
            factory3->release();
        }

        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info {};

            // Only the first class in the audio-effect category is created; any others are
            // ignored.
            if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            {
                factory->createInstance (info.cid, Vst::IComponent::iid, (void**) &component);
                break;
            }
        }

        if (component == nullptr || component->initialize (hostContext) != kResultOk)
        {
            error = "component";
            return;
        }

        // The processor is checked with the controller below, so a component without
        // IAudioProcessor ends with error "controller".
        component->queryInterface (Vst::IAudioProcessor::iid, (void**) &processor);

        TUID controllerId;

        if (processor == nullptr || component->getControllerClassId (controllerId) != kResultOk
            || factory->createInstance (controllerId, Vst::IEditController::iid, (void**) &controller) != kResultOk
            || controller == nullptr || controller->initialize (hostContext) != kResultOk)
        {
            error = "controller";
            return;
        }

        component->queryInterface (Vst::IConnectionPoint::iid, (void**) &componentConnection);
        controller->queryInterface (Vst::IConnectionPoint::iid, (void**) &controllerConnection);

        // Connected in both directions, so that messages can pass either way between component and
        // controller.
        if (componentConnection != nullptr && controllerConnection != nullptr)
        {
            componentConnection->connect (controllerConnection);
            controllerConnection->connect (componentConnection);
        }

        controller->setComponentHandler (componentHandler);

        // One stereo bus in and one out, the same layout as the audio thread's buffers; the
        // plug-in's answers to these calls are not checked.
        Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
        processor->setBusArrangements (&stereo, 1, &stereo, 1);
        component->activateBus (Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);

        // The block size is the largest that process will be given, and every block has exactly
        // that many samples.
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };

        if (processor->setupProcessing (setup) != kResultOk || component->setActive (true) != kResultOk)
        {
            error = "processing setup";
            return;
        }

        processor->setProcessing (true);

        // Set before the thread starts, so that its loop does not see false and end at once.
        audioRunning = true;
        audioThread = std::thread ([this] { audioThreadLoop(); });
    }

    RunLoopHost::~RunLoopHost()
    {
        // The audio thread is joined first, so that process is not running while the plug-in is
        // deactivated and terminated.
        audioRunning = false;

        if (audioThread.joinable())
            audioThread.join();

        // The view goes while the controller that made it is still initialized.
        closeView();

        if (processor != nullptr)
            processor->setProcessing (false);

        if (component != nullptr)
            component->setActive (false);

        if (componentConnection != nullptr && controllerConnection != nullptr)
        {
            componentConnection->disconnect (controllerConnection);
            controllerConnection->disconnect (componentConnection);
        }

        if (controller != nullptr)
        {
            // The handler is cleared before terminate, so the plug-in can no longer call an object
            // that is deleted below.
            controller->setComponentHandler (nullptr);
            controller->terminate();
        }

        if (component != nullptr)
            component->terminate();

        // Released only after terminate, and the factory last.
        for (FUnknown* object : { (FUnknown*) componentConnection, (FUnknown*) controllerConnection,
                                  (FUnknown*) processor, (FUnknown*) controller, (FUnknown*) component,
                                  (FUnknown*) factory })
            if (object != nullptr)
                object->release();

        // What the plug-in left to the message thread (its last restarts and releases).
        for (int i = 0; i < 20; ++i)
            runLoop.service (5);

        // ModuleExit comes after every plug-in object has been released and the run loop serviced
        // one last time.
        if (module != nullptr)
            if (auto exit = (bool (*)()) dlsym (module, "ModuleExit"))
                exit();

        // The display outlives the plug-in's own code, which may still hold windows on it until
        // ModuleExit.
        if (display != nullptr)
            XCloseDisplay (display);

        // Unloading is optional: without unloadModule the library stays mapped for the rest of the
        // process.
        if (unloadModule && module != nullptr)
            dlclose (module);

        // Deleted last, because the plug-in may call any of these until it has been terminated and
        // released.
        delete componentHandler;
        delete frame;
        delete hostContext;
    }

    void RunLoopHost::audioThreadLoop()
    {
        // Two channels of silence, allocated once; process reads from them and writes into them on
        // every block.
        std::vector<float> in[2], out[2];

        for (int c = 0; c < 2; ++c)
        {
            in[c].assign ((size_t) blockSize, 0.0f);
            out[c].assign ((size_t) blockSize, 0.0f);
        }

        float* inputs[2] = { in[0].data(), in[1].data() };
        float* outputs[2] = { out[0].data(), out[1].data() };

        Vst::AudioBusBuffers inputBus, outputBus;
        inputBus.numChannels = 2;
        inputBus.channelBuffers32 = inputs;
        outputBus.numChannels = 2;
        outputBus.channelBuffers32 = outputs;

        int64_t samples = 0;
        bool wasProcessing = false, wasPlaying = false;
        auto next = Clock::now();

        while (audioRunning)
        {
            // Absolute deadlines keep late blocks from adding up: with 512 samples at 48000 Hz
            // each step is 10666 microseconds, and a late wake-up shortens the next wait.
            next += std::chrono::microseconds ((int64_t) (1.0e6 * blockSize / sampleRate));
            std::this_thread::sleep_until (next);

            const auto processing = audioState.processing.load();
            const auto playing = audioState.playing.load();
            // A pending locate is taken exactly once; -1 means that none is pending.
            const auto locate = audioState.locateTo.exchange (-1);

            if (locate >= 0)
                samples = locate;

            // The transport keeps time while process is not called, and wasProcessing being false
            // makes the next processed block stamp changedAt.
            if (! processing)
            {
                // The transport keeps running in the host; only the plug-in is left out.
                if (playing)
                    samples += blockSize;

                wasProcessing = false;
                continue;
            }

            // Stamped only when a locate and a processed block meet; a locate taken while not
            // processing leaves locatedAtNs unchanged.
            if (locate >= 0)
                audioState.locatedAtNs = nowNs();

            // Stamped on the first block after processing resumes and on every change between
            // playing and stopped.
            if (! wasProcessing || playing != wasPlaying)
            {
                audioState.changedAtWallMs = wallMs();
                audioState.changedAtNs = nowNs();
            }

            Vst::ProcessContext context {};
            // Only the playing flag and the system time are claimed valid; tempo and the other
            // fields stay zero.
            context.state = (playing ? Vst::ProcessContext::kPlaying : 0) | Vst::ProcessContext::kSystemTimeValid;
            context.sampleRate = sampleRate;
            context.projectTimeSamples = samples;
            context.systemTime = nowNs();

            // No parameter changes or events are passed, only the audio buses and the context.
            Vst::ProcessData data;
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = blockSize;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inputBus;
            data.outputs = &outputBus;
            data.processContext = &context;

            // Wall times around the call show how long process took and when it last ran.
            const auto began = wallMs();
            processor->process (data);
            const auto ended = wallMs();

            // Position is the first sample of the block just processed, because the count only
            // moves on after it is stored.
            audioState.position = samples;
            audioState.lastProcessBeganWallMs = began;
            audioState.lastProcessEndedWallMs = ended;

            if (playing)
                samples += blockSize;

            wasProcessing = true;
            wasPlaying = playing;
        }
    }

    void RunLoopHost::setPace (int newPaceMs)
    {
        // A negative pace means unpaced; nextService is reset, so the next paced step runs at
        // once.
        paceMs = std::max (0, newPaceMs);
        nextService = Clock::now();
    }

    // done is checked before each step, so a condition already true returns at once without
    // servicing; with an empty done the call runs until the timeout and returns false.
    bool RunLoopHost::runUntil (const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;

        for (;;)
        {
            if (done && done())
                return true;

            const auto now = Clock::now();

            if (now >= deadline)
                return false;

            if (paceMs == 0)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - now).count();
                // Unpaced, poll waits at most 10 ms or whatever time is left: with 4 ms left it
                // waits 4 ms, so the deadline is not overrun.
                runLoop.service ((int) std::clamp<int64_t> (left, 0, 10));
            }
            else
            {
                if (nextService > now)
                    std::this_thread::sleep_until (std::min (nextService, deadline));

                // Woken by the deadline before the step was due: the loop goes round to check done
                // and the deadline.
                if (Clock::now() < nextService)
                    continue;

                runLoop.service (0);
                // The next step comes one pace later, but never earlier than now: with a 50 ms
                // pace, a step due at 100 that ends at 180 makes the next one due at 180, not 150.
                nextService = std::max (nextService + std::chrono::milliseconds (paceMs), Clock::now());
            }

            // The host's own window: the window manager's focus handovers and the keys it gets.
            while (display != nullptr && XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
                // Only the host's own window's events are handled here; the plug-in reads its own
                // X connections through the descriptors it registered.
                handleHostEvent (&event);
            }
        }
    }

    bool RunLoopHost::openView()
    {
        // A second call keeps the view already open.
        if (view != nullptr)
            return true;

        // The display is opened once and kept until the destructor, across any number of views.
        if (display == nullptr)
            display = XOpenDisplay (nullptr);

        if (display == nullptr || controller == nullptr)
            return false;

        view = controller->createView (Vst::ViewType::kEditor);

        // Only X11 window embedding is offered; any other platform closes what was made and fails.
        if (view == nullptr || view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
        {
            closeView();
            return false;
        }

        ViewRect size {};
        view->getSize (&size);

        // Starts at the view's own size, at least one pixel each way.
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0,
                                      (unsigned) std::max (1, size.getWidth()), (unsigned) std::max (1, size.getHeight()),
                                      0, 0, WhitePixel (display, DefaultScreen (display)));
        XStoreName (display, window, "run loop host");

        // As GTK does: the window manager hands the keyboard over with WM_TAKE_FOCUS, and the
        // host puts it on an input-only window of its own at (-1, -1), where keys reach it
        // wherever the pointer is.
        wmProtocols = XInternAtom (display, "WM_PROTOCOLS", False);
        wmTakeFocus = XInternAtom (display, "WM_TAKE_FOCUS", False);
        // Only WM_TAKE_FOCUS is listed, so the window manager asks the host before it moves the
        // keyboard focus.
        Atom protocols[] = { (Atom) wmTakeFocus };
        XSetWMProtocols (display, window, protocols, 1);
        XWMHints hints {};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints (display, window, &hints);

        XSetWindowAttributes attributes {};
        attributes.event_mask = KeyPressMask;
        // An input-only child of one pixel, set just off the window's corner: it takes key presses
        // only and shows nothing.
        focusWindow = XCreateWindow (display, window, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                     CWEventMask, &attributes);
        XMapWindow (display, focusWindow);
        XMapWindow (display, window);
        // The windows exist on the server before the plug-in embeds into them.
        XSync (display, False);

        // The frame comes before attached, so that the view can already ask for a resize while it
        // attaches.
        view->setFrame (frame);

        // The X window ID goes in the pointer argument, as the X11 embed platform type expects.
        if (view->attached ((void*) (uintptr_t) window, kPlatformTypeX11EmbedWindowID) != kResultTrue)
        {
            closeView();
            return false;
        }

        return true;
    }

    void RunLoopHost::handleHostEvent (const void* xEvent)
    {
        const auto& event = *static_cast<const XEvent*> (xEvent);

        // A WM_PROTOCOLS message whose first item is WM_TAKE_FOCUS, sent to the host's window; the
        // second item is the timestamp to focus with.
        if (event.type == ClientMessage && window != 0 && event.xclient.window == window
            && event.xclient.message_type == (Atom) wmProtocols && (Atom) event.xclient.data.l[0] == (Atom) wmTakeFocus)
        {
            // The window may have gone from the screen since the window manager sent this: the
            // host lets the error go by, as GTK does.
            const auto previous = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
            XSetInputFocus (display, focusWindow, RevertToParent, (Time) event.xclient.data.l[1]);
            XSync (display, False);
            // The handler is restored after the sync, so only errors from this focus request are
            // dropped.
            XSetErrorHandler (previous);
            ++takeFocusCount;
        }
        else if (event.type == KeyPress && focusWindow != 0 && event.xkey.window == focusWindow)
        {
            // Counts keys that reached the host's input-only window rather than the plug-in's.
            ++hostKeys;
        }
    }

    void RunLoopHost::closeView()
    {
        if (view != nullptr)
        {
            // The view is removed while the window still exists, and only then are its frame
            // cleared and its reference dropped.
            view->removed();
            view->setFrame (nullptr);
            view->release();
            view = nullptr;
        }

        // The display stays open, for a later openView.
        if (display != nullptr && window != 0)
        {
            XDestroyWindow (display, window);
            XSync (display, False);
            window = 0;
            focusWindow = 0;
        }
    }

    // Unlike closeView, this leaves the view attached and its frame set, with nothing left to
    // embed in.
    void RunLoopHost::destroyWindow()
    {
        if (display != nullptr && window != 0)
        {
            // Until the server has destroyed it: the plug-in must find its windows gone.
            XDestroyWindow (display, window);
            XSync (display, False);
            window = 0;
            focusWindow = 0;
        }
    }

    void RunLoopHost::hideWindow()
    {
        if (display != nullptr && window != 0)
        {
            // The window is unmapped but kept, so showWindow can bring it back with the view still
            // attached.
            XUnmapWindow (display, window);
            XSync (display, False);
        }
    }

    void RunLoopHost::showWindow()
    {
        if (display != nullptr && window != 0)
        {
            XMapWindow (display, window);
            XSync (display, False);
        }
    }

    bool RunLoopHost::resizeView (int width, int height)
    {
        // Without a view nothing is resized, and the host's window keeps its size.
        if (view == nullptr)
            return false;

        if (display != nullptr && window != 0)
        {
            XResizeWindow (display, window, (unsigned) std::max (1, width), (unsigned) std::max (1, height));
            XSync (display, False);
        }

        // The size goes straight to onSize, without first asking the view's size constraint.
        ViewRect rect (0, 0, width, height);
        return view->onSize (&rect) == kResultOk;
    }

    ViewRect RunLoopHost::viewSize()
    {
        ViewRect rect {};

        // A zero rectangle stands for no view or a refusal.
        if (view == nullptr || view->getSize (&rect) != kResultOk)
            return {};

        return rect;
    }

    ViewRect RunLoopHost::constrainedViewSize (int width, int height)
    {
        ViewRect rect (0, 0, width, height);

        // Returns the size as the view has adjusted it, or a zero rectangle when there is no view
        // or it refuses.
        if (view == nullptr || view->checkSizeConstraint (&rect) != kResultOk)
            return {};

        return rect;
    }

    bool RunLoopHost::canResizeView()
    {
        return view != nullptr && view->canResize() == kResultTrue;
    }

    std::vector<ViewRect> RunLoopHost::requestedViewSizes() const
    {
        // A copy, so that later requests do not change what the caller holds.
        return frame != nullptr ? frame->requests : std::vector<ViewRect> {};
    }

    void RunLoopHost::forgetRequestedViewSizes()
    {
        if (frame != nullptr)
            frame->requests.clear();
    }

    bool RunLoopHost::setComponentState (const std::string& bytes)
    {
        MemoryStream stream;
        stream.bytes = bytes;

        if (component == nullptr || component->setState (&stream) != kResultOk)
            return false;

        // The controller gets the same state, as hosts hand it on.
        stream.at = 0;
        // The stream is rewound first, since setState left its position at the end of what the
        // component read; the controller's result is not checked.
        controller->setComponentState (&stream);
        return true;
    }

    std::string RunLoopHost::componentState()
    {
        MemoryStream stream;

        // Empty on failure, which a state the plug-in writes as zero bytes would also look like.
        if (component == nullptr || component->getState (&stream) != kResultOk)
            return {};

        return stream.bytes;
    }
}
