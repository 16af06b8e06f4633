// A tiny library that tells which copy of it was opened.
extern "C" __attribute__((visibility("default"))) int TarvoClProbeValue()
{
    return CL_PROBE_VALUE;
}
