// Exports two unmangled C symbols for dlsym; ProbeValue answers 1 here.
extern "C" __attribute__((visibility("default"))) int ProbeValue()
{
    return 1;
}

extern "C" __attribute__((visibility("default"))) int OnlyInA()
{
    return 11;
}
