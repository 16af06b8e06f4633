// Exports ProbeValue, which answers 2, and has no OnlyInA.
extern "C" __attribute__((visibility("default"))) int ProbeValue()
{
    return 2;
}
