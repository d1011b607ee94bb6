#pragma once
// The result of one step of a decoder or frame reader over bytes from outside.
namespace kestrel {

enum class DecodeStatus {
    kOk,         // a complete item was decoded
    kNeedMore,   // the bytes so far are a valid beginning; feed more
    kMalformed,  // the bytes can never form a valid item
};

}  // namespace kestrel
