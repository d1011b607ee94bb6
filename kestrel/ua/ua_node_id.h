#pragma once
// NodeId text forms as a tag's item id holds them: "ns=2;s=Boiler.Temp", "ns=2;i=1001",
// "ns=2;g=<guid>", "ns=2;b=<base64>", and "nsu=<namespace uri>;s=...". A namespace URI is looked
// up in the server's namespace array, which may change order when the server restarts, so the
// text is resolved again after every reconnect.
#include <open62541/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

enum UaNodeIdResult : int {
    kUaNodeIdOk = 0,
    kUaNodeIdSyntax = -1,            // not a NodeId text form
    kUaNodeIdUnknownNamespace = -2,  // "nsu=" names a namespace the server does not have
    kUaNodeIdOtherServer = -3,       // "svr=" points at another server: not served here
};

// Fills `out` (cleared first, owned by the caller) from `text`. `namespaces` is the server's
// namespace array, index 0 first.
int ParseNodeIdText(std::string_view text, const std::vector<std::string>& namespaces,
                    UA_NodeId& out);

// The "ns=...;x=..." form of `id` (no "ns=" for namespace 0), as ParseNodeIdText reads it back.
std::string NodeIdText(const UA_NodeId& id);

}  // namespace kestrel
