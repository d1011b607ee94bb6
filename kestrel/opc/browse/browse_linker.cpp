#include "kestrel/opc/browse/browse_linker.h"

#include "kestrel/opc/browse/tree_file.h"

namespace kestrel {

int ResolvePagesAndSave(CFXBranch& branch, bool all_pages, const std::string& device_dir,
                        IBrowseProgress* progress,
                        const std::function<int(const std::vector<CFXLeaf*>&)>& resolve) {
    if (progress) progress->ShowProgress(true);
    int result = 0;
    if (all_pages) {
        for (const CFXPage& page : branch.pages) {
            result = resolve(page.leaves);
            if (result != 0) break;
        }
    } else {
        result = resolve(branch.CurrentPage().leaves);
    }
    SaveTreeFile(device_dir, branch.Root());
    if (progress) progress->ShowProgress(false);
    return result;
}

}  // namespace kestrel
