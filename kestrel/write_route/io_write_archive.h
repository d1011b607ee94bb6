#pragma once
// The archive form of an IoWriteRequest, the payload of a remote monitor write message. The
// field order lives here and nowhere else.
#include <cstddef>

#include "common/archive.h"
#include "common/decode_status.h"
#include "kestrel/write_route/io_write_request.h"

namespace kestrel {

// Router count word: bits 0-29 the count, bit 31 every router uses the long form.
constexpr int32_t kRouterCountMask = 0x3FFFFFFF;
constexpr uint32_t kRouterLongForm = 0x80000000u;
// The smallest archived router (empty label, flags, four int32 numbers): bounds a stated count.
constexpr size_t kMinRouterBytes = 4 + 4 + 4 * 4;

// Writes `request` in the short form unless a router's flags ask for the long form. Strings are
// written as the archive holds them (the caller converts texts to the wire's code page).
void EncodeIoWriteRequest(const IoWriteRequest& request, CFSArchive& out);

// Reads one request. Every count and length is bounded by the bytes the archive still holds, so
// nothing a peer sends allocates beyond its payload. kMalformed on short or inconsistent input;
// `request` is then unspecified.
DecodeStatus DecodeIoWriteRequest(CFSArchive& in, IoWriteRequest& request);

}  // namespace kestrel
