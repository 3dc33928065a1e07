// Answer lines of the tool, and the messages for the user that its operations
// return, each with the error code that it sets for the request.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace velmarine::logic_sync {

// A message for the user, or nothing on success.
using Message = std::optional<std::string>;

// Fixed answers; they carry no code.
extern const char* const kInvalidInvocation;
extern const char* const kProjectLockBusy;
extern const char* const kHandoffLockUnsafe;
extern const char* const kLocked;
extern const char* const kInvalidCommand;
extern const char* const kHandoffBusy;
extern const char* const kUnknownCommand;
extern const char* const kOk;

// The request's error code; cleared at the start of every request.
std::optional<std::string>& handoffCode();
// Sets the request's error code and gives the message.
Message fail(const char* code, std::string message);
// Failure `n` of the Logic Pro automation, with its code.
Message logicFailure(int n);
// Failure `n` of the Pro Tools and Ableton Live automation, with its code.
Message dawFailure(int n, const std::string& projectPath);
// The project is open in its DAW when it must be closed.
Message openProjectFailure(const std::string& projectPath);

void writeLine(std::FILE* out, const std::string& line);
std::string failureAnswer(const std::string& message, const char* defaultCode);
std::string okAnswer(const char* key, bool flag);

}  // namespace velmarine::logic_sync
