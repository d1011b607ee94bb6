#pragma once
// The stack's own log lines, for the OPC UA server channel and the OPC UA client link alike: they
// go into the project log under a source name with their level mapped (fatal and error: error,
// warning: warning, the rest: info), never to stdout. Lines below a minimum level are dropped; the
// general log's limiter keeps a peer that fails the same way on every retry from flooding it.
#include <open62541/plugin/log.h>

#include <cstdint>
#include <string>

namespace kestrel {

// Called for every line at or above the logger's minimum level, formatted, before it is logged;
// the client link reads the stack's notes on lost notifications this way.
using UaLogHook = void (*)(void* context, UA_LogLevel level, const char* text);

// The project log's level of a stack level.
int32_t ProjectLogLevel(UA_LogLevel level);

// A heap logger for a client or server configuration, which frees it with its clear.
UA_Logger* NewUaLogger(std::string source, UA_LogLevel min_level = UA_LOGLEVEL_WARNING,
                       UaLogHook hook = nullptr, void* hook_context = nullptr);

}  // namespace kestrel
