/*
 * Adapts the stack's logger to the project log. Each logger owns a heap state holding the source,
 * minimum level and optional hook. WriteLine drops lines below the minimum, formats the rest,
 * hands them to the hook and logs them at the mapped level. Clear frees the state and the logger
 * together.
 */
#include "kestrel/ua/ua_log.h"

#include <cstdarg>
#include <cstdio>

#include "kestrel/core/log.h"

namespace kestrel {

namespace {

struct UaLogState {
    std::string source;
    UA_LogLevel min_level;
    UaLogHook hook;
    void* hook_context;
};

void WriteLine(void* context, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
    auto* state = static_cast<UaLogState*>(context);
    if (level < state->min_level) return;
    // vsnprintf cuts any line longer than 511 characters.
    char text[512];
    std::vsnprintf(text, sizeof text, msg, args);
    if (state->hook != nullptr) state->hook(state->hook_context, level, text);
    Log(ProjectLogLevel(level), state->source.c_str(), text);
}

void Clear(UA_Logger* logger) {
    delete static_cast<UaLogState*>(logger->context);
    delete logger;
}

}  // namespace

int32_t ProjectLogLevel(UA_LogLevel level) {
    if (level >= UA_LOGLEVEL_ERROR) return kLogError;
    if (level >= UA_LOGLEVEL_WARNING) return kLogWarning;
    return kLogInfo;
}

UA_Logger* NewUaLogger(std::string source, UA_LogLevel min_level, UaLogHook hook,
                       void* hook_context) {
    // Only the returned logger's clear frees this state.
    auto* state = new UaLogState{std::move(source), min_level, hook, hook_context};
    return new UA_Logger{WriteLine, state, Clear};
}

}  // namespace kestrel
