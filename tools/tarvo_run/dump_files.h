// The dump files of one run: the plug-in writes them into its fixed client
// dump directory; tarvo-run moves the ones of its own model into the
// directory the user named, so runs side by side never mix their files.
#ifndef TOOLS_TARVO_RUN_DUMP_FILES_H
#define TOOLS_TARVO_RUN_DUMP_FILES_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvo_run {

// Where the plug-in writes dumps when the execution option "client" is set.
constexpr const char* CLIENT_DUMP_DIR = "/data/local/tmp/dump/";

struct DumpFile {
    std::string path; // after the move
    uint64_t bytes = 0;
};

class DumpWatch {
public:
    // Makes the client directory's parents (the plug-in creates only the
    // last level) and notes what is there. `note` gets why a parent could not
    // be made.
    explicit DumpWatch(std::string& note);

    // Moves the files written or changed since then whose names start with
    // `modelName` into `dir`, and lists them. `note` gets why one could not
    // be moved.
    std::vector<DumpFile> MoveInto(const std::string& modelName, const std::string& dir, std::string& note) const;

private:
    std::map<std::string, std::pair<int64_t, uint64_t>> before_; // name -> (mtime ns, size)
};

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_DUMP_FILES_H
