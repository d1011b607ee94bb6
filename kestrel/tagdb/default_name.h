#pragma once
// Default names of new objects: a prefix and the first free number (Tag1, Group2, os3).
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// Returns prefix + n for the first n = 1, 2, ... for which no text in `taken` equals
// prefix + n (ASCII case-insensitively).
std::string FirstFreeName(std::string_view prefix, const std::vector<std::string_view>& taken);

}  // namespace kestrel
