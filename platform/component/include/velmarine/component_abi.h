/*
 * Binary interface between the component layer and the component libraries it loads.
 *
 * A component library is a shared object ("*.so") in one of the folders named by
 * VELMARINE_AUDIO_COMPONENT_PATH. It exports one C function, named by
 * VMC_PLUGIN_ENTRY_SYMBOL, that hands the layer a table describing its components
 * and the calls that serve their instances. Component libraries never link the
 * layer: everything they need from it arrives through VmcHost, and every object
 * they hand out carries its own release function.
 *
 * Plain C so that a component can be written in any language with a C ABI.
 */
#ifndef VELMARINE_COMPONENT_ABI_H
#define VELMARINE_COMPONENT_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VMC_PLUGIN_ENTRY_SYMBOL "velmarineComponentEntry"
#define VMC_ABI_VERSION 1u

typedef int32_t VmcStatus;
typedef uint32_t VmcPropertyID;
typedef uint32_t VmcScope;
typedef uint32_t VmcElement;
typedef uint32_t VmcInstantiationOptions;

enum {
    kVmcNoErr = 0,
    kVmcErrParam = -50,
    kVmcErrInvalidProperty = -10879,
    kVmcErrInvalidElement = -10877,
    kVmcErrInvalidScope = -10866,
    kVmcErrFailedInitialization = -10875,
    kVmcErrInvalidComponent = -10876
};

/* A zero in type, subtype or manufacturer of a search description matches any value;
 * flags are compared under the mask. */
typedef struct VmcComponentDescription {
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
} VmcComponentDescription;

enum { kVmcComponentFlagIsV3Unit = 4u };
enum { kVmcInstantiationLoadOutOfProcess = 1u, kVmcInstantiationLoadInProcess = 2u };

enum {
    kVmcPropertyParameterList = 3u,
    kVmcPropertyParameterInfo = 4u,
    kVmcPropertyParameterValueStrings = 16u
};
enum { kVmcScopeGlobal = 0u };

enum { kVmcParameterUnitGeneric = 0u, kVmcParameterUnitIndexed = 1u };
enum {
    kVmcParameterFlagCFNameRelease = 0x00000010u,
    kVmcParameterFlagHasCFNameString = 0x08000000u
};

/* Reference-counted objects handed out by components. The receiver that owns a
 * reference gives it back through release; nobody else frees the object. */
typedef struct VmcObject VmcObject;
struct VmcObject {
    uint32_t typeID;
    void (*release)(VmcObject* self);
};
typedef VmcObject* VmcTypeRef;

enum { kVmcStringTypeID = 1u, kVmcArrayTypeID = 2u };

/* Text in UTF-8, not necessarily zero-terminated. */
typedef struct VmcStringObject {
    VmcObject base;
    const char* utf8;
    size_t length;
} VmcStringObject;
typedef VmcStringObject* VmcString;

/* An array owns its values: releasing it releases them. */
typedef struct VmcArrayObject {
    VmcObject base;
    size_t count;
    VmcTypeRef const* values;
} VmcArrayObject;
typedef VmcArrayObject* VmcArray;

typedef struct VmcParameterInfo {
    char name[52];
    VmcString unitName;
    uint32_t clumpID;
    VmcString cfNameString;
    uint32_t unit;
    float minValue;
    float maxValue;
    float defaultValue;
    uint32_t flags;
} VmcParameterInfo;

/* What the layer offers a component library. */
typedef struct VmcHost {
    uint32_t abiVersion;
    /* Queues work for the process's main thread; it runs the next time the main
     * thread runs its run loop. Callable from any thread. */
    void (*performOnMainRunLoop)(void (*work)(void* context), void* context);
} VmcHost;

/* The component calls this exactly once per instantiation, from any thread, at any
 * time (also before its instantiate call returns). instance may be null. */
typedef void (*VmcPluginCompletion)(void* completionContext, void* instance, VmcStatus status);

typedef struct VmcPlugin {
    uint32_t abiVersion;
    uint32_t componentCount;
    const VmcComponentDescription* descriptions;
    void (*instantiate)(uint32_t componentIndex, VmcInstantiationOptions options,
                        VmcPluginCompletion completion, void* completionContext);
    VmcStatus (*getPropertyInfo)(void* instance, VmcPropertyID property, VmcScope scope,
                                 VmcElement element, uint32_t* outDataSize, uint8_t* outWritable);
    VmcStatus (*getProperty)(void* instance, VmcPropertyID property, VmcScope scope,
                             VmcElement element, void* outData, uint32_t* ioDataSize);
    void (*dispose)(void* instance);
} VmcPlugin;

/* Returns kVmcNoErr and sets *outPlugin to a table that stays valid while the
 * library is loaded (the layer never unloads a library that answered). */
typedef VmcStatus (*VmcPluginEntry)(const VmcHost* host, const VmcPlugin** outPlugin);

#ifdef __cplusplus
}
#endif

#endif
