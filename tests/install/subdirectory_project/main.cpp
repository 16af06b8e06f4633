// Needs C++17 (an inline variable) and the host graph library.
#include <cstdio>

#include "zu/compute_graph.h"

inline constexpr const char* NAME = "subdirectory";

int main()
{
    std::shared_ptr<zu::ComputeGraph> graph = zu::ComputeGraph::Make(NAME);
    if (graph == nullptr) {
        std::puts("no graph");
        return 1;
    }
    std::printf("graph %s\n", NAME);
    return 0;
}
