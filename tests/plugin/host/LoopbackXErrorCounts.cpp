// What the test bundle's JUCE did with the X errors of its own connection, for the hosts that
// load it: errors it absorbed where none was expected, and errors of requests on windows that
// others own, which it expects and traps.
namespace juce
{
    void juce_getAbsorbedXErrorCounts (int& unexpected, int& expected);
}

extern "C" __attribute__ ((visibility ("default")))
void velmarine_test_absorbed_x_errors (int* unexpected, int* expected)
{
    juce::juce_getAbsorbedXErrorCounts (*unexpected, *expected);
}
