// One "/set" body through the reader: the wait limit must stay within 1..10, every command must
// have a uuid, "sync" must force "rsp", and the result list built from the commands' texts
// (echoed as received, bytes that are not UTF-8 replaced) must read back as valid UTF-8 JSON with
// the same uuids.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text_codec.h"
#include "kestrel/channels/http/ht_json.h"
#include "kestrel/channels/http/ht_set_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrel;
    SetRequest request;
    const int32_t result =
        ParseSetBody(std::string_view(reinterpret_cast<const char*>(data), size), request);
    if (result != kSetParsed) {
        if (!request.commands.empty()) abort();
        return 0;
    }
    if (request.wait_sec < SetRequest::kMinWait || request.wait_sec > SetRequest::kMaxWait) abort();
    std::vector<SetResult> results;
    for (const SetCommand& c : request.commands) {
        if (c.uuid.empty()) abort();
        if (request.sync && c.rsp != 1) abort();
        results.push_back(SetResult{c.uuid, c.device, c.tag, c.val, nullptr, true, -1, c.tag});
    }
    const std::string answer = SetResultAnswer(results);
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        answer.data(), answer.size());
    if (doc.HasParseError()) abort();
    const auto& list = doc["data"]["result_list"];
    if (list.Size() != results.size()) abort();
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
        const auto& uuid = list[i]["uuid"];
        if (std::string_view(uuid.GetString(), uuid.GetStringLength()) !=
            ToValidUtf8(results[i].uuid))
            abort();
    }
    return 0;
}
