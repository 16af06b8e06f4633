// Writes the saved fixed target and the framed profiling records to the two
// files named on the command line, for a byte comparison between builds.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/cls/tarvo/portable/portable_formats.h"

namespace {

bool WriteFile(const char* path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::perror(path);
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <saved-target-file> <profiling-records-file>\n", argv[0]);
        return 2;
    }
    // First, before anything else makes a graph: the trans-op names count up per process.
    const std::vector<uint8_t> target = portable::SavedFixedTarget();
    if (target.empty()) {
        return 1;
    }
    std::vector<platform::TraceItem> records;
    for (const auto& c : portable::RecordCases()) {
        records.push_back(portable::RecordOf(c));
        if (records.back().bytes.empty()) {
            return 1;
        }
    }
    return WriteFile(argv[1], target) && WriteFile(argv[2], portable::FrameItems(records)) ? 0 : 1;
}
