#pragma once
// Results of reading and writing the project files. The integers are those the callers and the
// log have always used, so each loader keeps its documented meaning.
#include <string>

namespace kestrel {

enum FileResult : int {
    kFileOk = 0,
    kFileUnreadable = -1,  // missing, not a regular file, or cannot be read; nothing to write
    kFileDamaged = -2,     // there but not usable (the file is left as it is)
    kFileEmpty = -2,       // a point table of zero bytes
    kFileNoRoot = -3,      // an XML list without a root element
    kFileNotWritten = -3,  // a point table that cannot be created
};

// Why a project file cannot be used: which file, the line when known (0 otherwise), and what is
// wrong with it. Filled by the loaders that are asked to check.
struct ProjectFileProblem {
    std::string file;
    int line = 0;
    std::string what;
};

}  // namespace kestrel
