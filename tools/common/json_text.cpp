#include "tools/common/json_text.h"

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

} // namespace tarvo_tools
