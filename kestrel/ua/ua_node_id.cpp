/*
 * Converts between item id text and UA_NodeId through the stack's ExpandedNodeId parser and NodeId
 * printer. Parsing rejects "svr=" targets and resolves an "nsu=" URI to its index in the given
 * namespace array. The parsed NodeId goes to the caller only on success.
 */
#include "kestrel/ua/ua_node_id.h"

namespace kestrel {

namespace {

// Borrows the text's bytes without copying them, so this UA_String must never be cleared.
UA_String View(std::string_view text) {
    UA_String s;
    s.length = text.size();
    s.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));
    return s;
}

}  // namespace

int ParseNodeIdText(std::string_view text, const std::vector<std::string>& namespaces,
                    UA_NodeId& out) {
    // Frees whatever `out` held, so `out` must be initialised before the first call; after a
    // failure it stays null.
    UA_NodeId_clear(&out);
    UA_ExpandedNodeId expanded;
    UA_ExpandedNodeId_init(&expanded);
    if (text.empty() || UA_ExpandedNodeId_parse(&expanded, View(text)) != UA_STATUSCODE_GOOD)
        return kUaNodeIdSyntax;
    int result = kUaNodeIdOk;
    if (expanded.serverIndex != 0) {
        result = kUaNodeIdOtherServer;
    } else if (expanded.namespaceUri.length > 0) {
        const std::string_view uri(reinterpret_cast<const char*>(expanded.namespaceUri.data),
                                   expanded.namespaceUri.length);
        result = kUaNodeIdUnknownNamespace;
        // Stops at index 65535, the largest a namespace index can hold; the first matching entry
        // wins.
        for (size_t i = 0; i < namespaces.size() && i <= UA_UINT16_MAX; ++i) {
            if (namespaces[i] == uri) {
                expanded.nodeId.namespaceIndex = static_cast<UA_UInt16>(i);
                result = kUaNodeIdOk;
                break;
            }
        }
    }
    if (result == kUaNodeIdOk) {
        out = expanded.nodeId;  // ownership of the identifier moves to `out`
        // Clearing `expanded` would otherwise free the identifier that `out` now points at.
        UA_NodeId_init(&expanded.nodeId);
    }
    UA_ExpandedNodeId_clear(&expanded);
    return result;
}

std::string NodeIdText(const UA_NodeId& id) {
    UA_String printed;
    UA_String_init(&printed);
    // A print failure gives an empty string.
    if (UA_NodeId_print(&id, &printed) != UA_STATUSCODE_GOOD) return {};
    std::string text(reinterpret_cast<const char*>(printed.data), printed.length);
    UA_String_clear(&printed);
    return text;
}

}  // namespace kestrel
