// One command message through the reader: a refusal must say why and leave no value; an accepted
// command's answer must be valid UTF-8 JSON that names the same tag, and the prefix rule must
// agree with itself on case.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/channels/mqtt/mq_payload.h"
#include "kestrel/project/channel_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    MqttCommand command;
    std::string error;
    const int result =
        ParseCommand(std::string_view(reinterpret_cast<const char*>(data), size), command, error);
    if (result != 0) {
        if (result > 0 || error.empty()) abort();
        return 0;
    }
    const std::string answer = CommandAnswer(command.tag, -9, error);
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(answer.data(), answer.size());
    if (doc.HasParseError() || !doc.IsObject()) abort();
    if (std::string_view(doc["tag"].GetString(), doc["tag"].GetStringLength()) != command.tag)
        abort();
    std::string upper = command.tag;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const std::vector<std::string> prefixes{upper.substr(0, upper.size() / 2)};
    if (!NameHasPrefix(command.tag, prefixes)) abort();
    return 0;
}
