// The LV2 bundle as built, in a small host of its own made with lilv, the library that jalv,
// Qtractor, Ardour and Carla read LV2 bundles with: audio passes bit for bit, in blocks of every
// size up to the largest the host announced, and the plug-in reports no latency. (Debian's
// lv2file and lv2apply refuse the plug-in: they offer neither atom ports nor the bounded block
// length that JUCE's LV2 plug-ins require.)
#include "../host/PrivateHome.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
    // Both the maxBlockLength announced to the plug-in and the length of every audio buffer, so
    // run must never be given more frames than this; the largest block the test runs is exactly
    // 1024.
    constexpr uint32_t maxBlock = 1024;
    constexpr double sampleRate = 48000.0;
    // Bytes in each atom buffer, also announced as sequenceSize; the buffers are uint64_t vectors
    // of 65536 / 8 = 8192 elements, which keeps them 8-byte aligned as LV2 atoms require.
    constexpr size_t atomCapacity = 65536;

    // urid:map and urid:unmap over one list of URIs.
    struct UridMap
    {
        // A URI's URID is its index plus one, so 0 is never handed out. A URI seen before gets its
        // old number back: mapping Int and then Float gives 1 and 2, and mapping Int again gives
        // 1.
        static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
        {
            auto& uris = static_cast<UridMap*> (handle)->uris;

            for (size_t i = 0; i < uris.size(); ++i)
                if (uris[i] == uri)
                    return (LV2_URID) (i + 1);

            uris.emplace_back (uri);
            return (LV2_URID) uris.size();
        }

        static const char* unmap (LV2_URID_Unmap_Handle handle, LV2_URID urid)
        {
            auto& uris = static_cast<UridMap*> (handle)->uris;
            // Any URID outside 1 to size, 0 included, gives nullptr.
            return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
        }

        std::vector<std::string> uris;
        // Both features carry this object as their handle. The object must stay where it is while
        // the plug-in holds them, which holds because Lv2Host is neither copyable nor movable.
        LV2_URID_Map mapFeature { this, map };
        LV2_URID_Unmap unmapFeature { this, unmap };
    };

    // The plug-in loaded from the built bundle and instantiated as a host does, with every port
    // connected and activated.
    class Lv2Host
    {
    public:
        // On the first failure, either no plug-in with that URI or a failed instantiation, the
        // constructor returns with instance still null, and isReady then reports false.
        Lv2Host()
        {
            world = lilv_world_new();
            auto* bundleUri = lilv_new_file_uri (world, nullptr, VELMARINE_LV2_BUNDLE "/");
            lilv_world_load_bundle (world, bundleUri);
            lilv_node_free (bundleUri);

            auto* uri = lilv_new_uri (world, VELMARINE_LV2_URI);
            plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
            lilv_node_free (uri);

            if (plugin == nullptr)
                return;

            const auto intType = map (LV2_ATOM__Int);
            const auto floatType = map (LV2_ATOM__Float);
            // Each option points at a member field, which must outlive the instance. The zeroed
            // entry ends the list. minBlockLength 1 and maxBlockLength 1024 bound the frames that
            // run may pass.
            options = { { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), intType, &minBlockLength },
                        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), intType, &maxBlockLength },
                        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), intType, &sequenceSize },
                        { LV2_OPTIONS_INSTANCE, 0, map (LV2_PARAMETERS__sampleRate), sizeof (float), floatType, &sampleRateOption },
                        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };

            // boundedBlockLength carries no data. featureList is filled only after features is
            // complete, because growing features afterwards could move the entries it points at.
            features = { { LV2_URID__map, &urids.mapFeature },
                         { LV2_URID__unmap, &urids.unmapFeature },
                         { LV2_OPTIONS__options, options.data() },
                         { LV2_BUF_SIZE__boundedBlockLength, nullptr } };

            for (auto& f : features)
                featureList.push_back (&f);

            featureList.push_back (nullptr);

            instance = lilv_plugin_instantiate (plugin, sampleRate, featureList.data());

            if (instance == nullptr)
                return;

            // Ports are connected before activation, so the plug-in never runs without buffers.
            connectPorts();
            lilv_instance_activate (instance);
        }

        // The instance is deactivated before it is freed, and the world is freed last because the
        // plug-in and the instance come from it.
        ~Lv2Host()
        {
            if (instance != nullptr)
            {
                lilv_instance_deactivate (instance);
                lilv_instance_free (instance);
            }

            lilv_world_free (world);
        }

        Lv2Host (const Lv2Host&) = delete;
        Lv2Host& operator= (const Lv2Host&) = delete;

        bool isReady() const { return instance != nullptr; }

        // Runs one block: the input channels go in, the output channels come back.
        void run (const std::vector<std::vector<float>>& input, std::vector<std::vector<float>>& output, uint32_t frames)
        {
            // Only frames samples of each channel are copied. input must hold at least numInputs
            // channels, each at least frames long.
            for (size_t c = 0; c < audioIn.size(); ++c)
                std::memcpy (audioIn[c].data(), input[c].data(), frames * sizeof (float));

            // An empty sequence in; the whole buffer offered for the plug-in's own.
            for (auto& buffer : atomIn)
            {
                // The input sequence is rebuilt before every block. Its size covers only the body
                // header, so it holds no events.
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (buffer.data());
                seq->atom = { sizeof (LV2_Atom_Sequence_Body), map (LV2_ATOM__Sequence) };
                seq->body = { 0, 0 };
            }

            for (auto& buffer : atomOut)
            {
                auto* seq = reinterpret_cast<LV2_Atom_Sequence*> (buffer.data());
                // The output atom's size announces the room the plug-in may write into. It is
                // reset on every block because the plug-in overwrites it with what it wrote.
                seq->atom = { (uint32_t) (atomCapacity - sizeof (LV2_Atom)), map (LV2_ATOM__Chunk) };
            }

            lilv_instance_run (instance, frames);

            // Each output channel receives exactly frames samples from its connected buffer.
            output.resize (audioOut.size());

            for (size_t c = 0; c < audioOut.size(); ++c)
                output[c].assign (audioOut[c].begin(), audioOut[c].begin() + frames);
        }

        size_t numInputs() const { return audioIn.size(); }
        size_t numOutputs() const { return audioOut.size(); }
        std::vector<float> controlOutputs() const { return controlOut; }

    private:
        LV2_URID map (const char* uri) { return urids.map (&urids, uri); }

        void connectPorts()
        {
            auto* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
            auto* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
            auto* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
            auto* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
            const auto numPorts = lilv_plugin_get_num_ports (plugin);

            // Buffers are sized before any is connected, so that none moves afterwards.
            controlIn.reserve (numPorts);
            // Only the control lists need this, because they connect &list.back(), a pointer into
            // the list itself. Audio and atom buffers are inner vectors, whose storage stays in
            // place when the outer vector grows.
            controlOut.reserve (numPorts);

            for (uint32_t i = 0; i < numPorts; ++i)
            {
                const auto* port = lilv_plugin_get_port_by_index (plugin, i);
                const bool isInput = lilv_port_is_a (plugin, port, inputClass);

                if (lilv_port_is_a (plugin, port, audioClass))
                {
                    auto& list = isInput ? audioIn : audioOut;
                    list.emplace_back (maxBlock, 0.0f);
                    lilv_instance_connect_port (instance, i, list.back().data());
                }
                else if (lilv_port_is_a (plugin, port, atomClass))
                {
                    auto& list = isInput ? atomIn : atomOut;
                    // 8192 uint64_t elements, which is atomCapacity bytes.
                    list.emplace_back (atomCapacity / sizeof (uint64_t), 0);
                    lilv_instance_connect_port (instance, i, list.back().data());
                }
                else if (lilv_port_is_a (plugin, port, controlClass))
                {
                    auto& list = isInput ? controlIn : controlOut;
                    LilvNode* defaultValue = nullptr;
                    // Only the default is fetched. A control port without one starts at 0.
                    lilv_port_get_range (plugin, port, &defaultValue, nullptr, nullptr);
                    list.push_back (defaultValue != nullptr ? lilv_node_as_float (defaultValue) : 0.0f);
                    lilv_node_free (defaultValue);
                    lilv_instance_connect_port (instance, i, &list.back());
                }
            }

            for (auto* n : { audioClass, atomClass, controlClass, inputClass })
                lilv_node_free (n);
        }

        LilvWorld* world = nullptr;
        const LilvPlugin* plugin = nullptr;
        LilvInstance* instance = nullptr;
        UridMap urids;
        // Options point at these fields, so they must live as long as the instance.
        int32_t minBlockLength = 1, maxBlockLength = (int32_t) maxBlock, sequenceSize = (int32_t) atomCapacity;
        float sampleRateOption = (float) sampleRate;
        std::vector<LV2_Options_Option> options;
        std::vector<LV2_Feature> features;
        std::vector<const LV2_Feature*> featureList;
        std::vector<std::vector<float>> audioIn, audioOut;
        std::vector<std::vector<uint64_t>> atomIn, atomOut;
        std::vector<float> controlIn, controlOut;
    };

    // Compares raw bytes, so NaN payloads and the sign of zero count. With ==, a NaN would never
    // match and 0.0 would equal -0.0.
    bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
    {
        return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
    }
}

// 20 rounds of the 10 block sizes make 200 blocks. Each round is
// 1+2+3+63+64+511+512+1000+1023+1024 = 4203 frames, so 84060 samples a channel in all.
TEST (Lv2Audio, PassesBitForBitInBlocksOfEverySize)
{
    velmarine::standin::PrivateHome home;
    ASSERT_TRUE (home.isReady());

    Lv2Host host;
    ASSERT_TRUE (host.isReady()) << "lilv could not load and instantiate " VELMARINE_LV2_URI;
    ASSERT_EQ (host.numInputs(), 2u);
    ASSERT_EQ (host.numOutputs(), 2u);

    // Noise over the whole range of float bits, with the values that arithmetic would change:
    // denormals, both zeros, infinities and NaNs with payloads.
    std::mt19937 random (28);
    // The fixed seed makes every run draw the same noise.
    const float special[] = { std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                              0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest() };
    // The sizes run from 1 to the announced maximum, with values on either side of 64 and 512.
    const uint32_t blockSizes[] = { 1, 2, 3, 63, 64, 511, 512, 1000, 1023, 1024 };
    size_t blocks = 0, samples = 0;

    for (int round = 0; round < 20; ++round)
    {
        for (const auto frames : blockSizes)
        {
            // Each channel is maxBlock long, but only the first frames samples are filled, and run
            // copies only those.
            std::vector<std::vector<float>> input (2, std::vector<float> (maxBlock)), output;

            for (auto& channel : input)
                for (uint32_t i = 0; i < frames; ++i)
                {
                    // A random 32-bit pattern is written in as a float. A NaN whose low bit is set
                    // is replaced by a special value chosen by bits % 8: for example, a remainder
                    // of 5 gives negative infinity. NaNs with even low bits stay, payloads and
                    // all.
                    uint32_t bits = random();
                    std::memcpy (&channel[i], &bits, sizeof bits);

                    if (std::isnan (channel[i]) && (bits & 1) != 0)
                        channel[i] = special[bits % std::size (special)];
                }

            // The first sample of channel 0 steps through the special values by round: round 9
            // gives 9 % 8 = 1, the negative denormal. Every value therefore appears at a known
            // place.
            input[0][0] = special[(size_t) round % std::size (special)];
            host.run (input, output, frames);

            for (size_t c = 0; c < 2; ++c)
            {
                // The input is trimmed to frames so its size matches the output. The ASSERT ends
                // the test at the first block that differs.
                input[c].resize (frames);
                ASSERT_TRUE (sameBits (output[c], input[c])) << "channel " << c << ", block of " << frames;
            }

            ++blocks;
            samples += frames;
        }
    }

    // Prints 200 blocks and 84060 samples when every block passed.
    std::printf ("[ FIGURES  ] %zu blocks, %zu samples a channel, bit for bit\n", blocks, samples);

    // The only control output is the latency, which is none.
    for (const auto value : host.controlOutputs())
        EXPECT_EQ (value, 0.0f);
}
