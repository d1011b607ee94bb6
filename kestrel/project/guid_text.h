#pragma once
#include <string>

namespace kestrel {

// A newly generated GUID as 36 upper-case hex characters with dashes, without braces.
std::string NewGuidText();

}  // namespace kestrel
