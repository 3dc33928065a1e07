#pragma once

// Every X error of the process, on any connection (a test's own, the host's and the plug-in's):
// a host that keeps Xlib's default handler would exit at the first one, so none may happen.
// Install recordXError with XSetErrorHandler; Xlib reports an error when it next reads the
// connection, so after the call that caused it.
#include <X11/Xlib.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace velmarine::test
{
    struct XErrorRecord
    {
        int errorCode = 0, requestCode = 0, minorCode = 0;
        unsigned long resource = 0, serial = 0;
        std::string text;
    };

    inline std::mutex& xErrorLock()
    {
        static std::mutex lock;
        return lock;
    }

    inline std::vector<XErrorRecord>& xErrorLog()
    {
        static std::vector<XErrorRecord> log;
        return log;
    }

    inline int recordXError (Display* display, XErrorEvent* event)
    {
        XErrorRecord record;
        record.errorCode = event->error_code;
        record.requestCode = event->request_code;
        record.minorCode = event->minor_code;
        record.resource = event->resourceid;
        record.serial = event->serial;
        char text[128] = {};
        XGetErrorText (display, event->error_code, text, sizeof (text));
        record.text = text;

        const std::scoped_lock l (xErrorLock());
        xErrorLog().push_back (record);
        return 0;
    }

    inline std::ostream& operator<< (std::ostream& out, const XErrorRecord& e)
    {
        return out << e.text << " (request " << e.requestCode << "." << e.minorCode
                   << ", resource 0x" << std::hex << e.resource << std::dec << ", serial " << e.serial << ")";
    }

    inline std::vector<XErrorRecord> xErrors()
    {
        const std::scoped_lock l (xErrorLock());
        return xErrorLog();
    }

    // Writes every error recorded so far; tells whether there was any.
    inline bool reportXErrors (std::ostream& out)
    {
        const auto errors = xErrors();

        for (const auto& e : errors)
            out << "X error: " << e << std::endl;

        return ! errors.empty();
    }
}
