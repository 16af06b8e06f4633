// The tools' one way of writing JSON (nlohmann's ordered objects, so keys
// keep the order they were set in). Paths, labels and model names are bytes
// that need not be UTF-8; the one rule for them: every byte sequence that is
// not valid UTF-8 is written as U+FFFD, and valid UTF-8 is kept as it is.
#ifndef TOOLS_COMMON_JSON_TEXT_H
#define TOOLS_COMMON_JSON_TEXT_H

#include <nlohmann/json.hpp>
#include <string>

namespace tarvo_tools {

using Json = nlohmann::ordered_json;

// `indent` < 0: one line; otherwise pretty-printed with that many spaces.
std::string JsonText(const Json& json, int indent = 2);

// A tool's failure with --json: {"ok": false, "exit_status": STATUS, "message": MESSAGE}
// on one line of standard output (the sentence goes to stderr as well).
void PrintJsonError(int status, const std::string& message);

// `bytes` under the same rule, for text formats other than JSON (CSV).
std::string AsUtf8(const std::string& bytes);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_JSON_TEXT_H
