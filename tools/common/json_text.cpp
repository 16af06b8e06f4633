#include "tools/common/json_text.h"

#include <cstdio>

namespace tarvo_tools {

std::string JsonText(const Json& json, int indent)
{
    // A plain dump() throws on bytes that are not UTF-8.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string AsUtf8(const std::string& bytes)
{
    return Json::parse(JsonText(Json(bytes), -1)).get<std::string>();
}

void PrintJsonError(int status, const std::string& message)
{
    const Json error = {{"ok", false}, {"exit_status", status}, {"message", message}};
    std::printf("%s\n", JsonText(error, -1).c_str());
}

} // namespace tarvo_tools
