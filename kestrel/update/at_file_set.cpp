#include "kestrel/update/at_file_set.h"

#include <filesystem>

#include "common/atomic_file.h"
#include "common/format.h"
#include "common/text_codec.h"
#include "kestrel/core/log.h"
#include "kestrel/update/at_link_names.h"

namespace kestrel {

ATFileSetResult WriteFileSet(const std::string& dir, const std::vector<ATFileView>& files) {
    ATFileSetResult result;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const ATFileView& f : files) {
        std::string name;
        if (!GbkToUtf8(f.name, name) || !IsSafeUpdateFileName(name)) {
            ++result.skipped;
            Log(kLogWarning, kATSource,
                "A downloaded file with a name outside the update folder was skipped.");
            continue;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(f.data), f.size);
        if (WriteFileAtomic(dir + "/" + name, bytes) != 0) {
            ++result.failed;
            Log(kLogWarning, kATSource,
                FormatText("The downloaded file %s could not be written.", name.c_str()));
            continue;
        }
        ++result.written;
    }
    return result;
}

}  // namespace kestrel
