/*
 * Picks the plug-in's failure reasons out of its info messages by matching fixed openings and
 * endings. PluginReasons makes one pass, keeps matching texts in order, and joins a refused image
 * with its node only after the pass. The match texts must follow the plug-in's wording exactly, or
 * a reason is dropped without notice.
 */
#include "tools/tarvo_run/plugin_reasons.h"

#include <cstddef>
#include <cstdint>

namespace tarvo_run {
namespace {

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Its length is also what PluginReasons cuts off, so the colon belongs here: "node NAME" is what
// stays.
const std::string NODE_IMAGE_END = ": its output image was not allocated";

bool IsImageRefused(const std::string& text)
{
    return StartsWith(text, "image ") && Has(text, " not allocated: ");
}

bool IsOtherReason(const std::string& text)
{
    return (StartsWith(text, "buffer of ") && Has(text, " not allocated: ")) ||
           (StartsWith(text, "program ") && Has(text, " not built: ")) ||
           (StartsWith(text, "kernel ") && Has(text, " not created: ")) ||
           (StartsWith(text, "node ") && EndsWith(text, ": its executor was not initialised")) ||
           (StartsWith(text, "node ") && Has(text, ": no op definition for its type; ")) ||
           (StartsWith(text, "node ") && (Has(text, " with AddOutputDesc") || Has(text, " with AddInputDesc"))) ||
           (StartsWith(text, "op ") && EndsWith(text, ": its launch failed")) ||
           (StartsWith(text, "node ") && (Has(text, " input buffers were given") ||
                                             Has(text, " output buffers were given"))) ||
           StartsWith(text, "no OpenCL context on platform ") ||
           StartsWith(text, "no OpenCL command queue with profiling on platform ");
}

} // namespace

std::vector<std::string> PluginReasons(const std::vector<std::string>& infoMessages)
{
    std::vector<std::string> reasons;
    std::string node;
    // Index into reasons of the last refused image; SIZE_MAX means none was seen.
    size_t imageAt = SIZE_MAX;
    for (const std::string& text : infoMessages) {
        if (StartsWith(text, "node ") && EndsWith(text, NODE_IMAGE_END)) {
            node = text.substr(0, text.size() - NODE_IMAGE_END.size());
        } else if (IsImageRefused(text)) {
            imageAt = reasons.size();
            reasons.push_back(text);
        } else if (IsOtherReason(text)) {
            reasons.push_back(text);
        }
    }
    // Joined here so that either message may come first. "node a" and "image X not allocated: WHY"
    // become "node a: its output image X not allocated: WHY". Without a node message the image
    // line stays as logged.
    if (imageAt != SIZE_MAX && !node.empty()) {
        reasons[imageAt] = node + ": its output " + reasons[imageAt];
    }
    return reasons;
}

} // namespace tarvo_run
