/*
 * Decodes any bytes as a project list and, when that returns zero, rebuilds the channel settings
 * from its tx field and encodes the whole list again.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/project/channel_settings.h"
#include "kestrel/project/project_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::ProjectListData list;
    if (kestrel::DecodeProjectList(std::string_view(reinterpret_cast<const char*>(data), size),
                                   list) != 0) {
        return 0;
    }
    const std::vector<kestrel::ChannelSettings> channels = kestrel::LoadChannelList(list.tx);
    std::string out;
    // The encoded text is not compared with the input; only a crash fails the run.
    kestrel::EncodeProjectList(list.dbver, list.devices, channels, out);
    return 0;
}
