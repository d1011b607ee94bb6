// Writes: the inbox filled by QueueWrite, one Write call per chunk of the server's write limit,
// and each requester answered with the server's own result for its node.
#include <open62541/client_highlevel.h>

#include <algorithm>

#include "common/format.h"
#include "kestrel/core/messages.h"
#include "kestrel/opc/ua_link/ua_link_thread.h"
#include "kestrel/opc/ua_link/ua_value.h"
#include "kestrel/opc/variant.h"
#include "kestrel/tagdb/run_model.h"

namespace kestrel {

namespace {

constexpr int32_t kWriteRefused = -9;  // the server's result is in the text, as DA writes do

// Every path that sets a request's result goes through here; the request is answered only later,
// by Deliver.
void Answer(IoWriteRequest& r, int32_t result, std::string text) {
    r.result = result;
    r.result_text = std::move(text);
}

// The UA type a tag's requested type (a VARTYPE) writes; null for "as the server sends".
const UA_DataType* TypeOfVarType(uint16_t vt) {
    // Only these VARTYPEs pick a UA type; any other requested type gives null and WriteChunk uses
    // the item's own type instead.
    switch (vt) {
        case VT_BOOL:
            return &UA_TYPES[UA_TYPES_BOOLEAN];
        case VT_I1:
            return &UA_TYPES[UA_TYPES_SBYTE];
        case VT_UI1:
            return &UA_TYPES[UA_TYPES_BYTE];
        case VT_I2:
            return &UA_TYPES[UA_TYPES_INT16];
        case VT_UI2:
            return &UA_TYPES[UA_TYPES_UINT16];
        case VT_I4:
            return &UA_TYPES[UA_TYPES_INT32];
        case VT_UI4:
            return &UA_TYPES[UA_TYPES_UINT32];
        case VT_I8:
            return &UA_TYPES[UA_TYPES_INT64];
        case VT_UI8:
            return &UA_TYPES[UA_TYPES_UINT64];
        case VT_R4:
            return &UA_TYPES[UA_TYPES_FLOAT];
        case VT_R8:
            return &UA_TYPES[UA_TYPES_DOUBLE];
        case VT_BSTR:
            return &UA_TYPES[UA_TYPES_STRING];
        default:
            return nullptr;
    }
}

}  // namespace

void CUaLinkThread::QueueWrite(std::unique_ptr<IoWriteRequest> request) {
    // A null request is dropped without an answer.
    if (!request) return;
    inbox_.Put(std::move(request));
    // The loop takes the inbox after each iteration of the stack (at most kUaIterateMs).
}

UaLinkItem* CUaLinkThread::ItemOf(const CDbTag* tag) const {
    // A linear search over every group's items; the first item bound to the tag wins.
    for (const auto& group : groups_)
        for (const auto& item : group->items)
            if (item->tag == tag) return item.get();
    return nullptr;
}

void CUaLinkThread::TakeWrites() {
    // Takes everything queued at once; requests are answered and chunked in the order they were
    // queued.
    std::vector<std::unique_ptr<IoWriteRequest>> requests = inbox_.TakeAll();
    if (requests.empty()) return;
    std::vector<std::unique_ptr<IoWriteRequest>> chunk;
    for (auto& request : requests) {
        UaLinkItem* item = ItemOf(request->tag);
        // Unknown or unresolved items are answered at once and never reach the server.
        if (item == nullptr || !item->resolved) {
            Answer(*request, -1, "invalid opcitem");
            Deliver(std::move(request));
            continue;
        }
        // Checked per request, so a connection lost mid-loop fails the rest of the requests.
        if (client_ == nullptr || !connected_.load()) {
            Answer(*request, -1, "Error");
            Deliver(std::move(request));
            continue;
        }
        chunk.push_back(std::move(request));
        // With a limit of 3, five requests go as a write of 3 here and one of 2 below; a limit of
        // 0 sends each request alone.
        if (chunk.size() >= max_write_) WriteChunk(chunk);
    }
    // Sends the remainder; an empty chunk returns at once.
    WriteChunk(chunk);
    // Posted once for the whole batch, after every request has been delivered, unless stopping.
    if (!stopping_) WithModel([this] { PostMain(kOpcWriteResults); });
}

void CUaLinkThread::WriteChunk(std::vector<std::unique_ptr<IoWriteRequest>>& requests) {
    if (requests.empty()) return;
    std::vector<UA_WriteValue> values;
    std::vector<IoWriteRequest*> sent;
    values.reserve(requests.size());
    for (auto& request : requests) {
        // Safe to dereference: TakeWrites only chunks requests whose item was found and resolved.
        UaLinkItem& item = *ItemOf(request->tag);
        const UA_DataType* type = TypeOfVarType(item.requested_type);
        if (type == nullptr) type = item.type;
        UA_WriteValue wv;
        UA_WriteValue_init(&wv);
        wv.nodeId = item.node;  // borrowed: cleared below without the node
        wv.attributeId = UA_ATTRIBUTEID_VALUE;
        wv.value.hasValue = true;
        // A value that cannot take the type is refused here and left out of the write, though
        // still delivered at the end.
        const UA_StatusCode made = ValueToUaVariant(request->value, type, wv.value.value);
        if (made != UA_STATUSCODE_GOOD) {
            Answer(*request, kWriteRefused, UaStatusText(made));
            continue;
        }
        // Copies the struct; values and sent stay index-aligned, so result i belongs to sent[i].
        values.push_back(wv);
        sent.push_back(request.get());
    }
    if (!values.empty()) {
        UA_WriteRequest wr;
        UA_WriteRequest_init(&wr);
        wr.nodesToWrite = values.data();
        wr.nodesToWriteSize = values.size();
        UA_WriteResponse response = UA_Client_Service_write(client_, wr);
        const UA_StatusCode service = response.responseHeader.serviceResult;
        if (service != UA_STATUSCODE_GOOD)
            LogDevice(FormatText("Write Error: %s", UaStatusText(service).c_str()));
        for (size_t i = 0; i < sent.size(); ++i) {
            // A failed service answers every request with that code; a missing result gives
            // BadUnexpectedError.
            const UA_StatusCode s = service != UA_STATUSCODE_GOOD ? service
                                    : i < response.resultsSize    ? response.results[i]
                                                               : UA_STATUSCODE_BADUNEXPECTEDERROR;
            if (s == UA_STATUSCODE_GOOD) {
                Answer(*sent[i], 0, "");
            } else {
                Answer(*sent[i], kWriteRefused, UaStatusText(s));
                // Per-node failures are logged one by one only when the service itself succeeded,
                // which was already logged once.
                if (service == UA_STATUSCODE_GOOD)
                    LogDevice(FormatText("Write %s Error: %s",
                                         ItemOf(sent[i]->tag)->item_id.c_str(),
                                         UaStatusText(s).c_str()));
            }
        }
        UA_WriteResponse_clear(&response);
        // Only the built variants are cleared; the node ids belong to the items.
        for (UA_WriteValue& wv : values) UA_Variant_clear(&wv.value.value);
        FlushBatch();  // values that arrived while the call waited
    }
    // Delivers all requests, refused ones included; clearing leaves the vector empty so TakeWrites
    // can reuse it as the next chunk.
    for (auto& request : requests) Deliver(std::move(request));
    requests.clear();
}

void CUaLinkThread::Deliver(std::unique_ptr<IoWriteRequest> request) {
    if (!request) return;
    // The request is moved into DeliverWriteAnswer inside WithModel, so the local pointer is empty
    // afterwards.
    WithModel([&] { DeliverWriteAnswer(std::move(request)); });
}

}  // namespace kestrel
