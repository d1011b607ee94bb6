/*
 * Checks ParseNodeIdText and NodeIdText against a table of item id texts and a fixed three-entry
 * namespace array. Each case gives the expected result code; for a success it also gives the
 * namespace index, identifier type, identifier value and printed form. A failed parse must leave
 * the NodeId null. A second test resolves one "nsu=" text against two arrays to show that the
 * index follows the array it is given.
 */
#include "kestrel/ua/ua_node_id.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Index 0 is the standard namespace, so "urn:kestrel:sim" resolves to 1 and "urn:plant" to 2.
const std::vector<std::string> kNamespaces = {"http://opcfoundation.org/UA/", "urn:kestrel:sim",
                                              "urn:plant"};

// For failing cases only `text` and `result` are checked; the other fields are placeholders.
struct Case {
    const char* text;
    int result;
    UA_UInt16 ns;
    UA_NodeIdType type;
    const char* identifier;  // string identifiers; numeric ones as decimal text
    const char* printed;     // the text form it prints back as (nullptr: the input)
};

TEST(UaNodeIdText, ParsesTheFormsOfAnItemId) {
    // "ns=1;s=a;b=c" shows that everything after "s=" is the identifier, semicolons included. An
    // "nsu=" text prints back with its resolved index, so "nsu=urn:plant;s=Line1.Speed" prints as
    // "ns=2;s=Line1.Speed".
    const Case cases[] = {
        {"ns=2;s=Boiler.Temp", kUaNodeIdOk, 2, UA_NODEIDTYPE_STRING, "Boiler.Temp", nullptr},
        {"ns=2;i=1001", kUaNodeIdOk, 2, UA_NODEIDTYPE_NUMERIC, "1001", nullptr},
        {"i=2258", kUaNodeIdOk, 0, UA_NODEIDTYPE_NUMERIC, "2258", nullptr},
        {"ns=1;s=a;b=c", kUaNodeIdOk, 1, UA_NODEIDTYPE_STRING, "a;b=c", nullptr},
        {"nsu=urn:plant;s=Line1.Speed", kUaNodeIdOk, 2, UA_NODEIDTYPE_STRING, "Line1.Speed",
         "ns=2;s=Line1.Speed"},
        {"nsu=urn:kestrel:sim;i=7", kUaNodeIdOk, 1, UA_NODEIDTYPE_NUMERIC, "7", "ns=1;i=7"},
        {"nsu=urn:elsewhere;s=X", kUaNodeIdUnknownNamespace, 0, UA_NODEIDTYPE_NUMERIC, "", ""},
        {"svr=3;ns=2;i=5", kUaNodeIdOtherServer, 0, UA_NODEIDTYPE_NUMERIC, "", ""},
        {"", kUaNodeIdSyntax, 0, UA_NODEIDTYPE_NUMERIC, "", ""},
        {"Boiler.Temp", kUaNodeIdSyntax, 0, UA_NODEIDTYPE_NUMERIC, "", ""},
        {"ns=2;i=notanumber", kUaNodeIdSyntax, 0, UA_NODEIDTYPE_NUMERIC, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UA_NodeId id;
        // Initialised because ParseNodeIdText clears `out` before it parses.
        UA_NodeId_init(&id);
        ASSERT_EQ(ParseNodeIdText(c.text, kNamespaces, id), c.result);
        if (c.result != kUaNodeIdOk) {
            EXPECT_TRUE(UA_NodeId_isNull(&id));
            continue;
        }
        EXPECT_EQ(id.namespaceIndex, c.ns);
        ASSERT_EQ(id.identifierType, c.type);
        if (c.type == UA_NODEIDTYPE_STRING) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(id.identifier.string.data),
                                  id.identifier.string.length),
                      c.identifier);
        } else {
            // Numeric identifiers are compared as decimal text, so one table column serves both
            // identifier types.
            EXPECT_EQ(std::to_string(id.identifier.numeric), c.identifier);
        }
        EXPECT_EQ(NodeIdText(id), c.printed ? c.printed : c.text);
        // A parsed string identifier is owned by `id`, so each pass frees it.
        UA_NodeId_clear(&id);
    }
}

TEST(UaNodeIdText, ANamespaceUriFollowsTheServersArrayAfterARestart) {
    UA_NodeId id;
    UA_NodeId_init(&id);
    ASSERT_EQ(ParseNodeIdText("nsu=urn:plant;i=9", kNamespaces, id), kUaNodeIdOk);
    EXPECT_EQ(id.namespaceIndex, 2);
    const std::vector<std::string> reordered = {"http://opcfoundation.org/UA/", "urn:plant"};
    // Reusing `id` is allowed because the parse clears it first; with "urn:plant" now second in
    // the array, the index becomes 1.
    ASSERT_EQ(ParseNodeIdText("nsu=urn:plant;i=9", reordered, id), kUaNodeIdOk);
    EXPECT_EQ(id.namespaceIndex, 1);
    UA_NodeId_clear(&id);
}

}  // namespace
}  // namespace kestrel
