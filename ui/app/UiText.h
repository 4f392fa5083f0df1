#pragma once

// The two conversions of bytes into shown text. Engine strings and database
// text are UTF-8: names from units and element managers, event texts and
// the database's rows all reach the windows through FromEngineText, so a
// name shows the same in the tree, the panes, the status bar and the
// surfaces; bytes that are not valid UTF-8 show as replacement characters.
// Description-file texts and strings read from a unit's image are the
// surface's own Latin-1 bytes and are shown through FromView.

#include <QString>

#include <string_view>

inline QString FromEngineText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString FromView(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
