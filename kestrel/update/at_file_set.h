#pragma once
// Writing a received file set into the update folder. Names come from the server, so only a
// plain file name is written, and only inside the folder; every file is replaced atomically.
#include <string>
#include <vector>

#include "kestrel/update/at_messages.h"

namespace kestrel {

struct ATFileSetResult {
    int written = 0;
    int skipped = 0;  // unsafe or not valid GBK names
    int failed = 0;   // could not be written
};

// Creates `dir` when missing and writes each file under its name (GBK -> UTF-8).
ATFileSetResult WriteFileSet(const std::string& dir, const std::vector<ATFileView>& files);

}  // namespace kestrel
