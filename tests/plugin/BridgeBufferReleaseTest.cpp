// JUCE's Linux web view reads each message from its helper process into one buffer, resized to
// the message's length. A message of no bytes resizes it to nothing, which must release the
// previous message's memory rather than drop the only pointer to it.
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <malloc.h>

TEST (BridgeReadBuffer, ResizingToNothingReleasesThePreviousBlock)
{
    constexpr size_t blockSize = 4096;
    constexpr int rounds = 1000;

    const auto inUseBefore = mallinfo2().uordblks;

    for (int i = 0; i < rounds; ++i)
    {
        juce::HeapBlock<char> buffer;
        buffer.realloc (blockSize);
        buffer[0] = 'x';
        buffer.realloc (0);
        EXPECT_EQ (buffer.get(), nullptr);
    }

    // A leak would hold rounds * blockSize (4 MB); the allocator's own bookkeeping is far less.
    const auto growth = mallinfo2().uordblks - inUseBefore;
    EXPECT_LT (growth, rounds * blockSize / 8) << growth << " bytes still in use";
}
