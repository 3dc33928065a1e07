// Component layer: finds Audio Unit-style components in shared libraries, opens them
// asynchronously and reads their properties; plus the per-thread run loop on which
// a component may deliver its completion to the main thread.
#pragma once

#include <velmarine/component_abi.h>

#include <functional>
#include <optional>
#include <string>

struct VmcComponentRecord;
struct VmcInstanceRecord;
using VmcComponent = const VmcComponentRecord*;
using VmcInstance = VmcInstanceRecord*;

// The components installed in the folders of VELMARINE_AUDIO_COMPONENT_PATH, in a
// stable order (folders as listed, libraries by file name, components as each
// library lists them). Starts after inComponent, or at the first one when it is null.
VmcComponent vmcComponentFindNext(VmcComponent inComponent, const VmcComponentDescription* inDesc);

VmcStatus vmcComponentGetDescription(VmcComponent inComponent, VmcComponentDescription* outDesc);

// The completion runs exactly once, on whatever thread the component chooses: another
// thread, the main thread while it runs its run loop, or this thread before the call
// returns. The instance it receives may be null.
void vmcComponentInstantiate(VmcComponent inComponent, VmcInstantiationOptions inOptions,
                             std::function<void(VmcInstance, VmcStatus)> inCompletion);

VmcStatus vmcUnitGetPropertyInfo(VmcInstance inUnit, VmcPropertyID inID, VmcScope inScope,
                                 VmcElement inElement, uint32_t* outDataSize, bool* outWritable);

VmcStatus vmcUnitGetProperty(VmcInstance inUnit, VmcPropertyID inID, VmcScope inScope,
                             VmcElement inElement, void* outData, uint32_t* ioDataSize);

VmcStatus vmcComponentInstanceDispose(VmcInstance inInstance);

enum VmcRunLoopResult { kVmcRunLoopHandledSource = 1, kVmcRunLoopTimedOut = 2 };

// Runs the calling thread's run loop until it has handled queued work or until at
// most inSeconds have passed, whichever comes first.
VmcRunLoopResult vmcRunLoopRunInDefaultMode(double inSeconds);

// Queues work for the main thread's run loop (the thread whose id is the process id).
void vmcRunLoopPerformOnMain(std::function<void()> inWork);

uint32_t vmcGetTypeID(VmcTypeRef inObject);
void vmcRelease(VmcTypeRef inObject);

// The text of a string object; nothing for a null reference or one of another type.
std::optional<std::string> vmcStringCopyUTF8(VmcTypeRef inObject);

size_t vmcArrayGetCount(VmcArray inArray);
VmcTypeRef vmcArrayGetValueAtIndex(VmcArray inArray, size_t inIndex);
