/*
 * Builds a branch/leaf tree from an OPC UA server's address space and fills in leaf attributes,
 * all on the thread the base class runs. Connect opens the session through CUaSession and reads
 * the namespace array that NodeOf and Validate need to parse item ids; Client() hands out the
 * session's client and reconnects once after a lost session. Query finds the branch's node with
 * NodeOf, pages through its children with BrowseChildren, adds the new leaves and branches, then
 * lets Validate drop leaves that miss the type or access filter. Resolve validates leaves in
 * batches and reports progress.
 */
#include "kestrel/opc/ua_browse/ua_browse_linker.h"

#include <fnmatch.h>
#include <open62541/client_highlevel.h>

#include <algorithm>
#include <unordered_set>

#include "common/format.h"
#include "kestrel/opc/ua_browse/ua_data_type.h"
#include "kestrel/ua/ua_node_id.h"

namespace kestrel {

namespace {

// Copies by length, since a UA_String carries no terminating zero.
std::string Text(const UA_String& s) {
    return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

std::string StatusText(UA_StatusCode status) {
    return FormatText("%s", UA_StatusCode_name(status));
}

// The NodeClass attribute's value: an enumeration, which travels as an Int32.
bool IsVariableClass(const UA_Variant& value) {
    // A scalar of either type is accepted; any other type, or an array, gives false.
    const bool int32 = UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_INT32]) ||
                       UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_NODECLASS]);
    return int32 && *static_cast<const UA_Int32*>(value.data) == UA_NODECLASS_VARIABLE;
}

// A filter without wildcards matches the names that contain it.
bool NameMatches(const std::string& name, const std::string& filter) {
    // An empty filter matches every name.
    if (filter.empty()) return true;
    // Example: "Temp" matches "RoomTemp1" by substring; "Temp*" goes to fnmatch and matches only
    // names that begin with "Temp". With flags 0, "*" also matches "/".
    if (filter.find_first_of("*?[") == std::string::npos)
        return name.find(filter) != std::string::npos;
    return ::fnmatch(filter.c_str(), name.c_str(), 0) == 0;
}

// Calls `take` for each forward hierarchical reference of `node` to an object or a variable
// (properties left out: they describe their parent), `page` references per request, until the
// server has sent all or `limit` were taken; `on_next` hears of each further page.
template <class Take, class OnNext>
UA_StatusCode BrowseChildren(UA_Client* client, const UA_NodeId& node, uint32_t page, size_t limit,
                             Take take, OnNext on_next) {
    // `what` and the request live on this stack frame and are never cleared, so the borrowed node
    // and the request's pointer to `what` stay unowned.
    UA_BrowseDescription what;
    UA_BrowseDescription_init(&what);
    what.nodeId = node;  // borrowed: not cleared here
    what.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    // With subtypes, HasProperty references come back as well; `consume` skips them by their exact
    // id.
    what.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
    what.includeSubtypes = true;
    // Methods, types and views are left out by the server, so each reference is an object or a
    // variable.
    what.nodeClassMask = UA_NODECLASS_OBJECT | UA_NODECLASS_VARIABLE;
    what.resultMask = UA_BROWSERESULTMASK_REFERENCETYPEID | UA_BROWSERESULTMASK_BROWSENAME |
                      UA_BROWSERESULTMASK_NODECLASS;
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.requestedMaxReferencesPerNode = page;
    request.nodesToBrowse = &what;
    request.nodesToBrowseSize = 1;

    // Counted across all pages, so `limit` caps the whole browse rather than each page.
    size_t taken = 0;
    UA_ByteString point = UA_BYTESTRING_NULL;
    auto consume = [&](const UA_BrowseResult* results, size_t count) -> UA_StatusCode {
        // Exactly one node was asked for, so any other result count is treated as an error.
        if (count != 1) return UA_STATUSCODE_BADUNEXPECTEDERROR;
        const UA_BrowseResult& r = results[0];
        if (r.statusCode != UA_STATUSCODE_GOOD) return r.statusCode;
        for (size_t i = 0; i < r.referencesSize && taken < limit; ++i) {
            const UA_ReferenceDescription& ref = r.references[i];
            if (ref.referenceTypeId.namespaceIndex == 0 &&
                ref.referenceTypeId.identifierType == UA_NODEIDTYPE_NUMERIC &&
                ref.referenceTypeId.identifier.numeric == UA_NS0ID_HASPROPERTY)
                continue;
            ++taken;
            take(ref);
        }
        // The previous point is freed before the copy. A last page has an empty point, which
        // leaves `point.length` at 0 and ends the loop.
        UA_ByteString_clear(&point);
        return UA_ByteString_copy(&r.continuationPoint, &point);
    };
    // On a service failure nothing is consumed, `point` stays null and the loop never runs.
    UA_BrowseResponse first = UA_Client_Service_browse(client, request);
    UA_StatusCode status = first.responseHeader.serviceResult;
    if (status == UA_STATUSCODE_GOOD) status = consume(first.results, first.resultsSize);
    UA_BrowseResponse_clear(&first);
    // Example: page 2, limit 3, five children. The first page takes 2 and gives a point. The
    // second page takes 1, which reaches the limit, and gives a point again. The next pass sends
    // only a release, reads nothing and breaks.
    while (status == UA_STATUSCODE_GOOD && point.length > 0) {
        // Past the limit the server is only told to drop what it keeps for the rest.
        const bool release = taken >= limit;
        UA_BrowseNextRequest next;
        UA_BrowseNextRequest_init(&next);
        next.releaseContinuationPoints = release;
        next.continuationPoints = &point;
        next.continuationPointsSize = 1;
        // Only pages that will actually be read are announced.
        if (!release) on_next();
        UA_BrowseNextResponse more = UA_Client_Service_browseNext(client, next);
        status = more.responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD && !release)
            status = consume(more.results, more.resultsSize);
        UA_BrowseNextResponse_clear(&more);
        // A release response carries no point to follow; the released point is freed below.
        if (release) break;
    }
    // Freed on every way out, including a failed `consume`.
    UA_ByteString_clear(&point);
    return status;
}

}  // namespace

// The base is built before `settings_`, so the URL is read before the settings are moved. The
// thread starts only once `settings_` is set.
CRSUaLinker::CRSUaLinker(UaBrowseSettings settings)
    : CBrowseLinkerBase(" {" + settings.session.endpoint_url + "}"),
      settings_(std::move(settings)) {
    StartThread();
}

// The thread is stopped in this destructor, before `session_` and `settings_` are destroyed after
// it.
CRSUaLinker::~CRSUaLinker() {
    StopThread();
}

// ---- on the connection's thread ----

int CRSUaLinker::Connect() {
    // An activated session is kept as it is; only a missing or lost one is opened again.
    if (session_.Client() == nullptr) {
        // Stays false through a failed attempt, so Client() will not keep retrying until a Connect
        // succeeds.
        connected_ = false;
        std::string reason;
        if (session_.Connect(settings_.session, reason) != UA_STATUSCODE_GOOD) {
            Fail(reason);
            Log("Connect Failed");
            return kBrowseConnectFailed;
        }
        Log("Connect success.");
        // The namespace array turns "nsu=" item ids into indexes during validation.
        namespaces_.clear();
        UA_Variant array;
        UA_Variant_init(&array);
        // On a failed read or a non-string value, namespaces_ stays empty and ids are parsed
        // against an empty array.
        if (UA_Client_readValueAttribute(session_.Client(),
                                         UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY),
                                         &array) == UA_STATUSCODE_GOOD &&
            array.type == &UA_TYPES[UA_TYPES_STRING]) {
            const auto* uris = static_cast<const UA_String*>(array.data);
            // The position in the array is the namespace index.
            for (size_t i = 0; i < array.arrayLength; ++i) namespaces_.push_back(Text(uris[i]));
        }
        UA_Variant_clear(&array);
    }
    connected_ = true;
    ClearFailure();
    Log("Connect OK.");
    return 0;
}

void CRSUaLinker::Close() {
    connected_ = false;
    session_.Close();
}

// Returns the activated client. After a loss it makes one reconnect attempt, but only when the
// last Connect succeeded; otherwise it returns null.
UA_Client* CRSUaLinker::Client() {
    if (UA_Client* client = session_.Client()) return client;
    if (!connected_) return nullptr;
    Log("Connection lost, connecting again.");
    return Connect() == 0 ? session_.Client() : nullptr;
}

bool CRSUaLinker::NodeOf(CFXBranch& branch, UA_NodeId& out) {
    // A branch without a parent is the root and stands for the Objects folder.
    if (branch.parent == nullptr) {
        out = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
        return true;
    }
    // The recursion climbs to the nearest ancestor that has an id, or to the root, and browses one
    // level for each step down.
    if (branch.node_id.empty()) {
        // A branch read from tree.dat: its parent's objects give it its node again.
        UA_Client* client = Client();
        UA_NodeId parent;
        UA_NodeId_init(&parent);
        if (client == nullptr || !NodeOf(*branch.parent, parent)) return false;
        // Every sibling with an empty id whose name matches gets its id from this one browse, so
        // its siblings need no browse of their own. Browse errors are ignored; only a filled id
        // counts. If two objects share a name, the first reference wins.
        BrowseChildren(
            client, parent, settings_.browse_page, kMaxQueryNames,
            [&](const UA_ReferenceDescription& ref) {
                if (ref.nodeClass != UA_NODECLASS_OBJECT) return;
                const std::string name = Text(ref.browseName.name);
                for (const auto& sibling : branch.parent->branches) {
                    if (sibling->node_id.empty() && sibling->name == name)
                        sibling->node_id = NodeIdText(ref.nodeId.nodeId);
                }
            },
            [] {});
        UA_NodeId_clear(&parent);
        if (branch.node_id.empty()) return false;
    }
    // Item ids with "nsu=" are turned into indexes through the namespace array read at connect.
    return ParseNodeIdText(branch.node_id, namespaces_, out) == kUaNodeIdOk;
}

int CRSUaLinker::Query(CFXBranch& branch, const BrowseFilter& filter) {
    UA_Client* client = Client();
    if (client == nullptr) {
        Log("Browsing not supported");
        return kBrowseNotSupported;
    }
    UA_NodeId node;
    UA_NodeId_init(&node);
    // Returns before the node is filled, so there is nothing to clear.
    if (!NodeOf(branch, node)) {
        Log(FormatText("OPCServer-Branch Pos.Err Path:%s", branch.Path().c_str()));
        return kBrowseBadPosition;
    }
    // Nothing is browsed and no loaded flag is set; the node is still cleared, since parsing may
    // have allocated its identifier.
    if (!filter.want_leaves && !filter.want_branches) {
        UA_NodeId_clear(&node);
        return 0;  // a session has no position to take
    }
    // Seeded with the existing item ids, so browsing again adds no duplicates. The insert below
    // also skips a variable that two references reach.
    std::unordered_set<std::string> known_leaves;
    for (const auto& leaf : branch.leaves) known_leaves.insert(leaf->item_id);
    std::vector<CFXLeaf*> added;
    const std::string path = branch.Path();
    const UA_StatusCode status = BrowseChildren(
        client, node, settings_.browse_page, kMaxQueryNames,
        [&](const UA_ReferenceDescription& ref) {
            std::string name = Text(ref.browseName.name);
            const std::string id = NodeIdText(ref.nodeId.nodeId);
            // Any other reference is an object, since the browse mask allows only these two
            // classes.
            if (ref.nodeClass == UA_NODECLASS_VARIABLE) {
                if (!filter.want_leaves || !NameMatches(name, filter.text) ||
                    !known_leaves.insert(id).second)
                    return;
                CFXLeaf* leaf = branch.AddLeaf(std::move(name));
                leaf->item_id = id;
                added.push_back(leaf);
            } else if (filter.want_branches) {
                Log(FormatText("搜索Branch... %s", name.c_str()));
                // Branches are matched by name. An existing one from tree.dat with no id takes the
                // browsed id; one that already has an id keeps it.
                auto same = std::find_if(branch.branches.begin(), branch.branches.end(),
                                         [&](const auto& b) { return b->name == name; });
                if (same == branch.branches.end())
                    branch.AddBranch(std::move(name))->node_id = id;
                else if ((*same)->node_id.empty())
                    (*same)->node_id = id;
            }
        },
        [&] { Log(FormatText("Browse next page... %s", path.c_str())); });
    UA_NodeId_clear(&node);
    if (status != UA_STATUSCODE_GOOD) {
        Log(FormatText("Browse %s failed: %s", path.c_str(), StatusText(status).c_str()));
        return kBrowseNotSupported;
    }
    // The loaded flags are set only when the browse succeeded.
    if (filter.want_leaves) branch.flags |= kBranchLeavesLoaded;
    if (filter.want_branches) branch.flags |= kBranchBranchesLoaded;
    // Only the leaves added by this call are checked; leaves that were there before are never
    // dropped here.
    if ((filter.data_type != VT_EMPTY || filter.access_rights != 0) && !added.empty()) {
        // The type and access filters need the attributes: the new leaves are validated and
        // those that do not match leave again.
        Validate(added);
        // Example: filter access 2 (writable). A leaf with rights 1 gives 1&2=0, which is not 2,
        // so it is dropped; a leaf with rights 3 gives 2 and stays. Leaves that failed validation
        // are dropped as well.
        std::unordered_set<const CFXLeaf*> dropped;
        for (const CFXLeaf* leaf : added) {
            const bool type_ok =
                filter.data_type == VT_EMPTY || leaf->data_type == filter.data_type;
            const bool access_ok =
                (leaf->access_rights & filter.access_rights) == filter.access_rights;
            if (!leaf->validated || !type_ok || !access_ok) dropped.insert(leaf);
        }
        std::erase_if(branch.leaves, [&](const auto& leaf) { return dropped.count(leaf.get()); });
    }
    Log("Query Completed.");
    return 0;
}

// For each batch of kUaReadBatch leaves, one Read request asks for three attributes per leaf whose
// id parses. Leaves with ids that do not parse send nothing and stay unvalidated.
int CRSUaLinker::Validate(const std::vector<CFXLeaf*>& leaves) {
    if (leaves.empty()) return 0;
    UA_Client* client = Client();
    if (client == nullptr) {
        Log("Invalid ValidateItems Object!");
        return kBrowseNoValidateGroup;
    }
    constexpr UA_AttributeId kAttributes[] = {UA_ATTRIBUTEID_NODECLASS, UA_ATTRIBUTEID_DATATYPE,
                                              UA_ATTRIBUTEID_ACCESSLEVEL};
    constexpr size_t kPerLeaf = std::size(kAttributes);
    for (size_t begin = 0; begin < leaves.size(); begin += kUaReadBatch) {
        const size_t end = std::min(leaves.size(), begin + kUaReadBatch);
        std::vector<CFXLeaf*> asked;
        std::vector<UA_ReadValueId> reads;
        for (size_t i = begin; i < end; ++i) {
            CFXLeaf& leaf = *leaves[i];
            // Cleared first, so any failure below leaves the leaf unvalidated.
            leaf.validated = 0;
            UA_NodeId node;
            UA_NodeId_init(&node);
            const int parsed = ParseNodeIdText(leaf.item_id, namespaces_, node);
            if (parsed != kUaNodeIdOk) {
                Log(FormatText("Failed to validate item %s (not a NodeId: %d)",
                               leaf.item_id.c_str(), parsed));
                continue;
            }
            for (UA_AttributeId attribute : kAttributes) {
                UA_ReadValueId read;
                UA_ReadValueId_init(&read);
                // Copied because `node` is cleared next; the copies are freed at the end of the
                // batch.
                UA_NodeId_copy(&node, &read.nodeId);
                read.attributeId = attribute;
                reads.push_back(read);
            }
            UA_NodeId_clear(&node);
            asked.push_back(&leaf);
        }
        // A batch in which no id parsed sends no request.
        if (asked.empty()) continue;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = reads.data();
        request.nodesToReadSize = reads.size();
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
        UA_ReadResponse response = UA_Client_Service_read(client, request);
        const UA_StatusCode service = response.responseHeader.serviceResult;
        // Results are matched by position. Example: leaves A (bad id), B and C give six reads and
        // asked = [B, C], so C's results sit at 3 to 5. A count mismatch marks every leaf with the
        // service status instead.
        const bool per_item = service == UA_STATUSCODE_GOOD && response.resultsSize == reads.size();
        for (size_t n = 0; n < asked.size(); ++n) {
            CFXLeaf& leaf = *asked[n];
            UA_StatusCode status = per_item ? UA_STATUSCODE_GOOD : service;
            if (per_item) {
                const UA_DataValue* r = &response.results[n * kPerLeaf];
                const UA_DataValue& node_class = r[0];
                const UA_DataValue& data_type = r[1];
                const UA_DataValue& access = r[2];
                // NodeClass fails first, then DataType. A failed AccessLevel read does not fail
                // the leaf; it only leaves the rights at 0.
                if (node_class.status != UA_STATUSCODE_GOOD)
                    status = node_class.status;
                else if (data_type.status != UA_STATUSCODE_GOOD)
                    status = data_type.status;
                else if (!IsVariableClass(node_class.value) ||
                         !UA_Variant_hasScalarType(&data_type.value, &UA_TYPES[UA_TYPES_NODEID]))
                    status = UA_STATUSCODE_BADNODECLASSINVALID;
                if (status == UA_STATUSCODE_GOOD) {
                    leaf.validated = 1;
                    leaf.data_type =
                        CanonicalTypeOfUa(*static_cast<const UA_NodeId*>(data_type.value.data));
                    leaf.access_rights =
                        access.status == UA_STATUSCODE_GOOD &&
                                UA_Variant_hasScalarType(&access.value, &UA_TYPES[UA_TYPES_BYTE])
                            ? AccessRightsOfUa(*static_cast<const UA_Byte*>(access.value.data))
                            : 0;
                    continue;
                }
            }
            Log(FormatText("Failed to validate item %s (HR=%08X)", leaf.item_id.c_str(),
                           static_cast<unsigned>(status)));
        }
        UA_ReadResponse_clear(&response);
        for (UA_ReadValueId& read : reads) UA_ReadValueId_clear(&read);
    }
    // Once a client exists the result is 0; failures show only in the leaves' `validated` field
    // and the log.
    return 0;
}

// Leaves without an item id are skipped. The rest go to Validate in slices of kUaReadBatch, so
// each call sends one request. Example: 1200 leaves report 500/1200, 1000/1200 and 1200/1200.
int CRSUaLinker::Resolve(const std::vector<CFXLeaf*>& leaves, IBrowseProgress* progress) {
    std::vector<CFXLeaf*> with_id;
    for (CFXLeaf* leaf : leaves) {
        if (!leaf->item_id.empty()) with_id.push_back(leaf);
    }
    if (progress) progress->AddStatus("Validate Begin....");
    int result = 0;
    for (size_t begin = 0; begin < with_id.size() && result == 0; begin += kUaReadBatch) {
        const size_t end = std::min(with_id.size(), begin + kUaReadBatch);
        result = Validate(std::vector<CFXLeaf*>(with_id.begin() + begin, with_id.begin() + end));
        if (progress) {
            progress->AddStatus(FormatText("Validate Process: %zu / %zu", end, with_id.size()));
            // Stopping is checked only between slices and only while more remain; the first
            // nonzero result ends the loop.
            if (result == 0 && end < with_id.size() && progress->StopRequested())
                result = kBrowseCancelled;
        }
    }
    if (progress) progress->AddStatus("Validate End.");
    // A missing client is reported to the caller as browsing not supported.
    return result == kBrowseNoValidateGroup ? kBrowseNotSupported : result;
}

}  // namespace kestrel
