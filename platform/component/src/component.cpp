/*
 * Finds component libraries in the folders of VELMARINE_AUDIO_COMPONENT_PATH, loads each once, and
 * keeps one record per listed component in a process-wide registry built on the first search and
 * never freed. Searches walk that registry in order and return pointers into it, so a component
 * handle is the address of its record. Instantiation gives the component a heap-allocated pending
 * record as its completion context; the shared callback wraps the returned instance with its
 * plugin table, which the property calls and dispose use to reach the right library. The object
 * helpers read the reference-counted objects components hand out.
 */
#include <velmarine/component.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// One registry entry: the library's table, the component's position in that table's description
// array, and a copy of its description taken at load time.
struct VmcComponentRecord {
    const VmcPlugin* plugin;
    uint32_t index;
    VmcComponentDescription description;
};

// Pairs the instance a component returned with the table that serves it; created in
// completeInstantiation and deleted only by vmcComponentInstanceDispose.
struct VmcInstanceRecord {
    const VmcPlugin* plugin;
    void* instance;
};

namespace {

// Adapts the C callback offered through the host table to the std::function queue; a null work
// pointer is dropped instead of being queued.
void hostPerformOnMainRunLoop(void (*work)(void*), void* context)
{
    if (work == nullptr)
        return;
    vmcRunLoopPerformOnMain([work, context] { work(context); });
}

// The single host table handed to every library's entry function; static storage keeps it valid
// for as long as libraries may hold it.
const VmcHost kHost = {VMC_ABI_VERSION, &hostPerformOnMainRunLoop};

// Splits a colon-separated list and skips empty entries: "a::b:" gives {"a", "b"}, and null gives
// nothing.
std::vector<std::string> splitSearchPath(const char* text)
{
    std::vector<std::string> folders;
    if (text == nullptr)
        return folders;
    std::string all(text);
    size_t start = 0;
    // The <= lets the text after the last colon be taken: for "a:b" (size 3) start reaches 2, find
    // fails, end becomes 3 and "b" is pushed; start then becomes 4 and the loop ends.
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            folders.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// Full paths of the regular files in folder whose names end in ".so", sorted; a folder that cannot
// be opened gives none.
std::vector<std::string> libraryFilesIn(const std::string& folder)
{
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return files;
    while (const dirent* entry = readdir(dir)) {
        std::string name(entry->d_name);
        // Requires more than three characters, so a file named exactly ".so" is skipped.
        if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0)
            continue;
        std::string path = folder + "/" + name;
        struct stat info;
        // stat follows symbolic links, so a link to a regular library is kept and a link to a
        // folder is not.
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files.push_back(path);
    }
    closedir(dir);
    // Directory order is arbitrary; the search order must not be.
    std::sort(files.begin(), files.end());
    return files;
}

// Loaded once per process and kept for its lifetime: a component may still call into
// the layer (or be called back) while the process winds down, so nothing is unloaded
// and the list is never destroyed.
const std::vector<VmcComponentRecord>& registry()
{
    static std::vector<VmcComponentRecord>* components = nullptr;
    static std::once_flag once;
    // call_once makes concurrent first searches wait for a single scan; every later call returns
    // the same list.
    std::call_once(once, [] {
        auto* found = new std::vector<VmcComponentRecord>();
        std::set<void*> seenLibraries;
        for (const std::string& folder : splitSearchPath(std::getenv("VELMARINE_AUDIO_COMPONENT_PATH"))) {
            for (const std::string& file : libraryFilesIn(folder)) {
                // RTLD_NOW resolves all symbols at load, so a library with unresolvable symbols
                // fails here and is skipped.
                void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (library == nullptr)
                    continue;
                // The same library reached through two folder entries registers once.
                if (!seenLibraries.insert(library).second) {
                    // dlopen returned the already loaded handle with its reference count raised,
                    // so this close undoes only this open.
                    dlclose(library);
                    continue;
                }
                auto entry = reinterpret_cast<VmcPluginEntry>(dlsym(library, VMC_PLUGIN_ENTRY_SYMBOL));
                if (entry == nullptr) {
                    dlclose(library);
                    continue;
                }
                const VmcPlugin* plugin = nullptr;
                // A table is accepted only if its version matches exactly, every call is present,
                // and a nonzero component count comes with descriptions.
                if (entry(&kHost, &plugin) != kVmcNoErr || plugin == nullptr
                    || plugin->abiVersion != VMC_ABI_VERSION || plugin->instantiate == nullptr
                    || plugin->getPropertyInfo == nullptr || plugin->getProperty == nullptr
                    || plugin->dispose == nullptr
                    || (plugin->componentCount > 0 && plugin->descriptions == nullptr))
                    continue;
                // Descriptions are copied, but the plugin pointer is kept as is, since the table
                // stays valid while the library is loaded.
                for (uint32_t i = 0; i < plugin->componentCount; ++i)
                    found->push_back(VmcComponentRecord{plugin, i, plugin->descriptions[i]});
            }
        }
        // Published inside call_once, so every caller that gets past the call sees the finished
        // list.
        components = found;
    });
    return *components;
}

// Zero fields in want are wildcards; flags compare only the bits in want's mask, so a zero mask
// accepts any flags. Example: flags 4 with mask 4 matches only components with
// kVmcComponentFlagIsV3Unit set.
bool matches(const VmcComponentDescription& have, const VmcComponentDescription& want)
{
    if (want.componentType != 0 && want.componentType != have.componentType)
        return false;
    if (want.componentSubType != 0 && want.componentSubType != have.componentSubType)
        return false;
    if (want.componentManufacturer != 0 && want.componentManufacturer != have.componentManufacturer)
        return false;
    return (have.componentFlags & want.componentFlagsMask) == (want.componentFlags & want.componentFlagsMask);
}

// Carried through the component as its completion context, so the callback knows which table made
// the instance and whom to tell.
struct PendingInstantiation {
    const VmcPlugin* plugin;
    std::function<void(VmcInstance, VmcStatus)> completion;
};

// Takes back ownership of the pending record and frees it on return, which depends on the
// component calling exactly once. A null instance reaches the caller as a null handle with the
// component's status; otherwise the caller gets a new record to dispose.
void completeInstantiation(void* context, void* instance, VmcStatus status)
{
    std::unique_ptr<PendingInstantiation> pending(static_cast<PendingInstantiation*>(context));
    VmcInstance handle = instance != nullptr ? new VmcInstanceRecord{pending->plugin, instance} : nullptr;
    pending->completion(handle, status);
}

} // namespace

// Handles point into the registry's contiguous storage, so the successor index comes from pointer
// subtraction; a pointer outside that storage, including any when the registry is empty, ends the
// search with null. Example: a handle to entry 2 resumes the scan at entry 3.
VmcComponent vmcComponentFindNext(VmcComponent inComponent, const VmcComponentDescription* inDesc)
{
    if (inDesc == nullptr)
        return nullptr;
    const std::vector<VmcComponentRecord>& all = registry();
    size_t next = 0;
    if (inComponent != nullptr) {
        if (all.empty() || inComponent < all.data() || inComponent >= all.data() + all.size())
            return nullptr;
        next = static_cast<size_t>(inComponent - all.data()) + 1;
    }
    for (size_t i = next; i < all.size(); ++i) {
        if (matches(all[i].description, *inDesc))
            return &all[i];
    }
    return nullptr;
}

// Copies the description saved at load; the library is not called.
VmcStatus vmcComponentGetDescription(VmcComponent inComponent, VmcComponentDescription* outDesc)
{
    if (inComponent == nullptr || outDesc == nullptr)
        return kVmcErrParam;
    *outDesc = inComponent->description;
    return kVmcNoErr;
}

// Without a completion nothing happens and the component is never called; a null component reports
// kVmcErrInvalidComponent synchronously on this thread.
void vmcComponentInstantiate(VmcComponent inComponent, VmcInstantiationOptions inOptions,
                             std::function<void(VmcInstance, VmcStatus)> inCompletion)
{
    if (!inCompletion)
        return;
    if (inComponent == nullptr) {
        inCompletion(nullptr, kVmcErrInvalidComponent);
        return;
    }
    // Moving the completion leaves inCompletion empty; the record is freed by
    // completeInstantiation.
    auto* pending = new PendingInstantiation{inComponent->plugin, std::move(inCompletion)};
    // Ownership of pending passes to the component until it calls back.
    inComponent->plugin->instantiate(inComponent->index, inOptions, &completeInstantiation, pending);
}

// The library reports writability as a byte, converted to bool only when the caller asked for it;
// outDataSize is passed to the library as given.
VmcStatus vmcUnitGetPropertyInfo(VmcInstance inUnit, VmcPropertyID inID, VmcScope inScope,
                                 VmcElement inElement, uint32_t* outDataSize, bool* outWritable)
{
    if (inUnit == nullptr)
        return kVmcErrParam;
    uint8_t writable = 0;
    VmcStatus status = inUnit->plugin->getPropertyInfo(inUnit->instance, inID, inScope, inElement,
                                                        outDataSize, &writable);
    if (outWritable != nullptr)
        *outWritable = writable != 0;
    return status;
}

// Unlike the info call, every output pointer is required here; how the size is read and written is
// up to the library.
VmcStatus vmcUnitGetProperty(VmcInstance inUnit, VmcPropertyID inID, VmcScope inScope,
                             VmcElement inElement, void* outData, uint32_t* ioDataSize)
{
    if (inUnit == nullptr || outData == nullptr || ioDataSize == nullptr)
        return kVmcErrParam;
    return inUnit->plugin->getProperty(inUnit->instance, inID, inScope, inElement, outData, ioDataSize);
}

// Disposes the component's instance before freeing the wrapper; the handle is dangling afterwards.
VmcStatus vmcComponentInstanceDispose(VmcInstance inInstance)
{
    if (inInstance == nullptr)
        return kVmcErrParam;
    inInstance->plugin->dispose(inInstance->instance);
    delete inInstance;
    return kVmcNoErr;
}

// Zero for null, which matches neither kVmcStringTypeID nor kVmcArrayTypeID.
uint32_t vmcGetTypeID(VmcTypeRef inObject)
{
    return inObject != nullptr ? inObject->typeID : 0;
}

// Hands the reference to the object's own release, so the library that made it frees it; objects
// without a release function are left alone.
void vmcRelease(VmcTypeRef inObject)
{
    if (inObject != nullptr && inObject->release != nullptr)
        inObject->release(inObject);
}

// A zero-length string gives empty text even when its pointer is null; otherwise a null pointer
// gives nothing. The length bounds the copy because the text need not end in a zero byte.
std::optional<std::string> vmcStringCopyUTF8(VmcTypeRef inObject)
{
    if (vmcGetTypeID(inObject) != kVmcStringTypeID)
        return std::nullopt;
    auto* text = reinterpret_cast<VmcStringObject*>(inObject);
    if (text->length == 0)
        return std::string();
    if (text->utf8 == nullptr)
        return std::nullopt;
    return std::string(text->utf8, text->length);
}

size_t vmcArrayGetCount(VmcArray inArray)
{
    return inArray != nullptr ? inArray->count : 0;
}

// No reference is added: the value stays owned by the array and is usable only while the array is.
VmcTypeRef vmcArrayGetValueAtIndex(VmcArray inArray, size_t inIndex)
{
    if (inArray == nullptr || inArray->values == nullptr || inIndex >= inArray->count)
        return nullptr;
    return inArray->values[inIndex];
}
