// The plug-in's reasons beside a failed step, read from its info messages
// (their texts are fixed), as the lines tarvo-run says again on its own.
#ifndef TOOLS_TARVO_RUN_PLUGIN_REASONS_H
#define TOOLS_TARVO_RUN_PLUGIN_REASONS_H

#include <string>
#include <vector>

namespace tarvo_run {

// Takes the messages of the plug-in's info lines in the order logged (the
// text between the quotes) and gives its reasons among them, in that order;
// other messages are left out. A refused image and the node it was for, two
// messages there, are one line here.
std::vector<std::string> PluginReasons(const std::vector<std::string>& infoMessages);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_PLUGIN_REASONS_H
