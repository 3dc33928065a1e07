// Opens the built bundle's module the way a VST3 host does and reads its factory.
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/iplugincompatibility.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string>

using namespace Steinberg;

namespace Steinberg { DEF_CLASS_IID (IPluginCompatibility) }

namespace
{
    // The bundle layout for 64-bit Linux. The macro supplies the bundle's directory, and the file
    // name inside it must match the built module exactly, space included.
    const char* const modulePath = VELMARINE_VST3_BUNDLE "/Contents/x86_64-linux/Velmarine Connect.so";

    using Bytes = std::array<unsigned char, 16>;

    // Every class id shares the same first four and last eight bytes, and only bytes 4 to 7
    // differ. So classId (0, 0, 0, 0) yields an id that looks like the real ones but matches none
    // of them.
    Bytes classId (unsigned char b4, unsigned char b5, unsigned char b6, unsigned char b7)
    {
        return { 0xAB, 0xCD, 0xEF, 0x01, b4, b5, b6, b7, 'M', 'a', 'n', 'u', 'G', 'k', 'i', 'n' };
    }

    // TUID is a plain 16-byte array, which cannot be compared or printed as a whole. Copying it
    // into std::array lets EXPECT_EQ do both.
    Bytes bytesOf (const TUID id)
    {
        Bytes b;
        std::memcpy (b.data(), id, 16);
        return b;
    }

    // Narrows the factory's 16-bit text one unit at a time and stops at the first zero unit, so
    // the input must be terminated. Any unit of 0x80 or above fails the test rather than being
    // converted.
    std::string utf8 (const char16* s)
    {
        std::string out;
        for (; *s != 0; ++s)
        {
            EXPECT_LT (*s, 0x80) << "non-ASCII text in a class description";
            out += (char) *s;
        }
        return out;
    }

    struct Expected
    {
        Bytes cid;
        const char* category;
        const char* subCategories;
    };

    // The order must follow the factory's indices: row i is compared with class i, and the
    // compatibility test creates class 2.
    const Expected expectedClasses[] = {
        { classId (0x91, 0x82, 0xFA, 0xEB), "Audio Module Class", "Fx" },
        { classId (0x12, 0x34, 0xAB, 0xCD), "Component Controller Class", "Fx" },
        { classId (0xC0, 0xDE, 0xF0, 0x0D), "Plugin Compatibility Class", "" },
    };

    // The smallest stream a host hands to the plug-in: bytes appended in memory.
    class MemoryStream : public IBStream
    {
    public:
        std::string bytes;

        // Hands out this object for IBStream or FUnknown and adds a reference, as a caller will
        // release what it is given. Any other id yields null and kNoInterface.
        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            if (FUnknownPrivate::iidEqual (iid, IBStream::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
            {
                addRef();
                *obj = this;
                return kResultOk;
            }
            *obj = nullptr;
            return kNoInterface;
        }
        uint32 PLUGIN_API addRef() override { return ++refs; }
        // The count only goes down and never deletes, because the stream lives on the test's stack
        // and outlives the plug-in's use of it.
        uint32 PLUGIN_API release() override { return --refs; }
        // The stream is write-only: a read gives zero bytes and kResultFalse.
        tresult PLUGIN_API read (void*, int32, int32* numBytesRead) override
        {
            if (numBytesRead != nullptr)
                *numBytesRead = 0;
            return kResultFalse;
        }
        tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
        {
            bytes.append (static_cast<const char*> (buffer), (size_t) numBytes);
            if (numBytesWritten != nullptr)
                *numBytesWritten = numBytes;
            return kResultOk;
        }
        tresult PLUGIN_API seek (int64, int32, int64*) override { return kResultFalse; }
        // Writes only ever append, so the current position is always the number of bytes held.
        tresult PLUGIN_API tell (int64* pos) override
        {
            if (pos != nullptr)
                *pos = (int64) bytes.size();
            return kResultOk;
        }

    private:
        // Starts at 1 for the creator's own reference.
        uint32 refs = 1;
    };

    // Removes spaces, tabs and line ends anywhere, so "[ ]" or "[\n]" compares equal to "[]".
    std::string withoutWhitespace (const std::string& s)
    {
        std::string out;
        for (char c : s)
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                out += c;
        return out;
    }

    class Module : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // RTLD_NOW resolves every symbol while loading, so a module with an unresolved symbol
            // fails here with dlerror's message rather than later in a test. RTLD_LOCAL keeps its
            // symbols out of the lookup for other libraries.
            handle = dlopen (modulePath, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE (handle, nullptr) << dlerror();

            auto entry = (bool (*) (void*)) dlsym (handle, "ModuleEntry");
            auto getFactory = (IPluginFactory* (*)()) dlsym (handle, "GetPluginFactory");
            ASSERT_NE (entry, nullptr);
            ASSERT_NE (getFactory, nullptr);
            ASSERT_NE (dlsym (handle, "ModuleExit"), nullptr);
            // Set only after ModuleEntry has succeeded. A failed ASSERT in SetUp returns early, so
            // TearDown calls ModuleExit only to balance an entry that actually happened.
            ASSERT_TRUE (entry (handle));
            entered = true;

            factory = getFactory();
            ASSERT_NE (factory, nullptr);
        }

        void TearDown() override
        {
            if (factory != nullptr)
                factory->release();

            // The symbol is looked up again here. SetUp asserted that it exists before setting
            // entered.
            if (entered)
                ((bool (*)()) dlsym (handle, "ModuleExit"))();

            // The module stays loaded: JUCE keeps threads and statics alive until exit.
        }

        void* handle = nullptr;
        bool entered = false;
        IPluginFactory* factory = nullptr;
    };
}

TEST_F (Module, FactoryInformation)
{
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Velmarine");
    EXPECT_STREQ (info.url, VELMARINE_SERVICE_URL);
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16);
    EXPECT_EQ (factory->countClasses(), 3);
}

TEST_F (Module, ClassDescriptionsInOrder)
{
    ASSERT_EQ (factory->countClasses(), 3);

    for (int32 i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        PClassInfo info {};
        ASSERT_EQ (factory->getClassInfo (i, &info), kResultOk);
        EXPECT_EQ (bytesOf (info.cid), expectedClasses[i].cid);
        EXPECT_EQ (info.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ (info.category, expectedClasses[i].category);
        EXPECT_STREQ (info.name, "Velmarine Connect");
    }
}

TEST_F (Module, ClassDescriptions2And3)
{
    IPluginFactory2* factory2 = nullptr;
    // Each successful queryInterface adds a reference, which the release calls at the end give
    // back.
    ASSERT_EQ (factory->queryInterface (IPluginFactory2::iid, (void**) &factory2), kResultOk);
    IPluginFactory3* factory3 = nullptr;
    ASSERT_EQ (factory->queryInterface (IPluginFactory3::iid, (void**) &factory3), kResultOk);

    for (int32 i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        PClassInfo2 info {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info), kResultOk);
        EXPECT_EQ (bytesOf (info.cid), expectedClasses[i].cid);
        EXPECT_EQ (info.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ (info.category, expectedClasses[i].category);
        EXPECT_STREQ (info.name, "Velmarine Connect");
        EXPECT_EQ (info.classFlags, 0u);
        EXPECT_STREQ (info.subCategories, expectedClasses[i].subCategories);
        EXPECT_STREQ (info.vendor, "Velmarine");
        EXPECT_STREQ (info.version, "1.0.1");
        EXPECT_STREQ (info.sdkVersion, "VST 3.7.12");

        // In the Unicode description, category and subCategories are still 8-bit, so they are
        // compared directly. Name, vendor and version are 16-bit and go through utf8.
        PClassInfoW wide {};
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &wide), kResultOk);
        EXPECT_EQ (bytesOf (wide.cid), expectedClasses[i].cid);
        EXPECT_EQ (wide.cardinality, 0x7FFFFFFF);
        EXPECT_STREQ (wide.category, expectedClasses[i].category);
        EXPECT_EQ (utf8 (wide.name), "Velmarine Connect");
        EXPECT_EQ (wide.classFlags, 0u);
        EXPECT_STREQ (wide.subCategories, expectedClasses[i].subCategories);
        EXPECT_EQ (utf8 (wide.vendor), "Velmarine");
        EXPECT_EQ (utf8 (wide.version), "1.0.1");
        EXPECT_EQ (utf8 (wide.sdkVersion), "VST 3.7.12");
    }

    factory3->release();
    factory2->release();
}

TEST_F (Module, CreatesNothingForAnUnknownClass)
{
    TUID unknownClass;
    const auto bytes = classId (0, 0, 0, 0);
    std::memcpy (unknownClass, bytes.data(), 16);
    FUnknown* object = nullptr;
    // Must fail and leave the out-pointer null, not return some default object.
    EXPECT_NE (factory->createInstance (unknownClass, FUnknown::iid, (void**) &object), kResultOk);
    EXPECT_EQ (object, nullptr);
}

TEST_F (Module, CompatibilityObjectDeclaresNoReplacedPlugins)
{
    // Creating the compatibility object and reading its JSON constructs and destroys one
    // processor, without an editor and without audio processing.
    PClassInfo info {};
    // The id is read from the factory rather than from the table, so this test does not depend on
    // the table being correct.
    ASSERT_EQ (factory->getClassInfo (2, &info), kResultOk);
    IPluginCompatibility* compatibility = nullptr;
    ASSERT_EQ (factory->createInstance (info.cid, IPluginCompatibility::iid, (void**) &compatibility), kResultOk);
    ASSERT_NE (compatibility, nullptr);

    MemoryStream stream;
    EXPECT_EQ (compatibility->getCompatibilityJSON (&stream), kResultOk);
    // The compatibility JSON must be an empty array, whatever whitespace the plug-in writes around
    // it.
    EXPECT_EQ (withoutWhitespace (stream.bytes), "[]");
    compatibility->release();
}
