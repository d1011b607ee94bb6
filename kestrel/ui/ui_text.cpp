/*
 * Translates a source text through the message catalogue and returns it as a QString.
 */
#include "kestrel/ui/ui_text.h"

#include "kestrel/core/i18n.h"

namespace kestrel {

QString QTr(const char* text) {
    return QText(Tr(text));
}

QString QTr(const std::string& text) {
    return QText(Tr(text));
}

}  // namespace kestrel
