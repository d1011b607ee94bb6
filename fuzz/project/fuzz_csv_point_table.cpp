// The CSV point-table import on any bytes: it must neither crash nor hang, and whatever it took
// must come back unchanged through an export and a second import.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrel/project/csv_point_table.h"
#include "kestrel/tagdb/edit_model.h"

namespace {

class Answer : public kestrel::ICsvImportQuestions {
  public:
    explicit Answer(bool yes) : yes_(yes) {}
    bool AskDeleteAllTags(const std::string&) override { return yes_; }

  private:
    bool yes_;
};

void AddTag(kestrel::CRSGroup& group, const char* name) {
    group.AddTag(group.NewTag())->name = name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kestrel::CRSGroup group;
    AddTag(group, "Tag1");
    AddTag(group, "Pump,2");
    Answer answer(size % 2 == 1);
    kestrel::ImportCsvPointTable(bytes, group, answer);

    const std::string exported = kestrel::ExportCsvPointTable(group);
    kestrel::CRSGroup copy;
    Answer no(false);
    const kestrel::CsvImportOutcome again = kestrel::ImportCsvPointTable(exported, copy, no);
    if (again.result != kestrel::kCsvImported || again.skipped != 0 ||
        static_cast<size_t>(again.created) != group.tags.size() ||
        kestrel::ExportCsvPointTable(copy) != exported) {
        __builtin_trap();
    }
    return 0;
}
