#pragma once
// Texts for widgets: every text a user sees passes through the message catalogue first.
#include <QString>
#include <string>

namespace kestrel {

// The catalogue's translation of a source text, as a QString.
QString QTr(const char* text);
QString QTr(const std::string& text);
// A program text (UTF-8) as a QString, without translation (names, values, log contents).
inline QString QText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string StdText(const QString& text) {
    return text.toStdString();
}

}  // namespace kestrel
