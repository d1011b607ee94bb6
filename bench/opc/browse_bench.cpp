// Browsing at edit time: a flat address space of 100,000 items listed into the browse tree and
// cut into pages of 1000, and 10,000 items validated through the private group.
//
// Peer, in the same run: the same OPC calls made straight on a server object of the same
// simulation server, on the calling thread, keeping only the names (browse) or the results
// (validation). The ratio is the browse connection's own cost: its thread hop, one leaf per
// name, the duplicate check and the paging.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text_codec.h"
#include "kestrel/opc/browse/rs_opc_linker.h"
#include "kestrel/opc/opc_da.h"
#include "opcsim/sim_server.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
// The first kValidate items of the flat space are the ones validated; each timed case runs kRuns
// times.
constexpr int kItems = 100000;
constexpr int kValidate = 10000;
constexpr int kRuns = 7;

// Runs the case 7 times and returns ms[3] of the sorted times, so the slowest first run does not
// set the figure.
double MedianMs(const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Item i is named Area<i % 100>.Tag<i>. Example: i = 12345 gives Area45.Tag12345; each of the 100
// areas holds 1000 items.
std::string FlatXml() {
    std::string xml = "<opcsim namespace=\"flat\">";
    for (int i = 0; i < kItems; ++i)
        xml += "<item name=\"Area" + std::to_string(i % 100) + ".Tag" + std::to_string(i) +
               "\" type=\"R8\"/>";
    return xml + "</opcsim>";
}

// A ratio above 1 means the browse connection took longer than the direct calls.
void Report(const char* what, double ours, double peer) {
    std::printf("%-34s %9.2f ms   peer %9.2f ms   ratio %.2f\n", what, ours, peer, ours / peer);
}

int Run() {
    opcsim::SimConfig config;
    std::string error;
    if (!opcsim::ParseSimConfig(FlatXml(), &config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    opcsim::SimServer sim(std::move(config));

    BrowseSettings settings;
    // The browse connection is pointed at the same simulation server that the peer creates
    // directly below.
    settings.da_progid = "Kestrel.Sim.1";
    settings.da_clsid = GuidToString(opcsim::kSimDaClsid);
    CRSOPCLinker linker(settings);
    // Blocks on the connection's result; any non-zero value is a failure.
    if (linker.browse_connect().get() != 0) {
        std::fprintf(stderr, "browse connection failed\n");
        return 1;
    }

    // The peer's own server object and group.
    ComPtr<IOPCServer> server;
    CoCreateInstance(opcsim::kSimDaClsid, nullptr, CLSCTX_SERVER, IOPCServer::iid,
                     server.PutVoid());
    ComPtr<IOPCBrowseServerAddressSpace> browse = server.As<IOPCBrowseServerAddressSpace>();
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    // Active group with a 3000 ms update rate; the handle is kept for RemoveGroup at the end.
    server->AddGroup(u"peer", TRUE, 3000, 0, nullptr, nullptr, 0, &handle, &revised,
                     IOPCItemMgt::iid, group.PutVoid());
    if (!browse || !group) {
        std::fprintf(stderr, "peer setup failed\n");
        return 1;
    }

    size_t leaves = 0;
    int pages = 0;
    const double ours_browse = MedianMs([&] {
        // A fresh root for each run, so leaves do not pile up across the seven runs.
        CFXBranch root;
        linker.browse_query(root, BrowseFilter{}).get();
        // Example: 100,000 leaves in pages of 1000 give 100 pages.
        root.Paginate("", kPageSizeDefault);
        leaves = root.leaves.size();
        pages = root.PageCount();
    });
    size_t names_seen = 0;
    const double peer_browse = MedianMs([&] {
        ComPtr<IEnumString> names;
        browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, &names);
        std::vector<std::string> kept;
        while (true) {
            std::vector<std::u16string> batch;
            // The names of each batch are kept before the check, so a last short batch returned
            // with S_FALSE still counts.
            const HRESULT hr = names->Next(kBrowseBatch, &batch);
            for (const auto& n : batch) kept.push_back(Utf16ToUtf8(n));
            if (hr != S_OK || batch.empty()) break;
        }
        names_seen = kept.size();
    });
    std::printf("flat browse: %zu leaves into %d pages of %d (peer kept %zu names)\n", leaves,
                pages, kPageSizeDefault, names_seen);
    Report("browse 100,000 flat items + paging", ours_browse, peer_browse);

    CFXBranch root;
    std::vector<CFXLeaf*> chosen;
    // The peer's item definitions are built once, outside the timing.
    std::vector<OPCITEMDEF> defs(kValidate);
    for (int i = 0; i < kValidate; ++i) {
        CFXLeaf* leaf = root.AddLeaf("Tag" + std::to_string(i));
        // The same ids as the first 10,000 items of FlatXml, so every one of them exists on the
        // server.
        leaf->item_id = "Area" + std::to_string(i % 100) + ".Tag" + std::to_string(i);
        chosen.push_back(leaf);
        defs[static_cast<size_t>(i)].szItemID = Utf8ToUtf16(leaf->item_id);
        defs[static_cast<size_t>(i)].hClient = static_cast<OPCHANDLE>(i);
    }
    const double ours_validate = MedianMs([&] { linker.validate_items(chosen).get(); });
    size_t peer_ok = 0;
    const double peer_validate = MedianMs([&] {
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        // FALSE: no blob is requested, so the peer keeps only the results and errors.
        group->ValidateItems(kValidate, defs.data(), FALSE, &results, &errors);
        peer_ok = static_cast<size_t>(std::count(errors.begin(), errors.end(), S_OK));
    });
    // Counted from the leaves' validated flags after all seven runs.
    const size_t ours_ok = static_cast<size_t>(
        std::count_if(chosen.begin(), chosen.end(), [](const CFXLeaf* l) { return l->validated; }));
    std::printf("validated: %zu of %d (peer %zu)\n", ours_ok, kValidate, peer_ok);
    Report("validate 10,000 items", ours_validate, peer_validate);
    server->RemoveGroup(handle, TRUE);
    return 0;
}

}  // namespace
}  // namespace kestrel

int main() {
    return kestrel::Run();
}
