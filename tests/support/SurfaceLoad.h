#pragma once

// Loads a description text into a surface the way the loader does: one
// section at a time, the whole stream consumed, then the per-page offsets.

#include "DeviceSurface.h"

#include <string>

// False when the file is corrupt.
inline bool LoadSurfaceText(TfrmDeviceSurface& surface, std::string text) {
    TMemoryStream stream;
    stream.Bytes = std::move(text);
    surface.CurrentLine.clear();
    TSectionInfo section;
    while (TNedReader::ReadSection(stream, surface.CurrentLine, section))
        if (!surface.HandleSection(section)) return false;
    if (!stream.AtEnd()) return false;
    surface.FinishLoad();
    return true;
}

// One page, Main, holding one group box, G1, for a test's entries.
inline const std::string MainPageAndGroup = R"(
[ENTRY]
TYP=ETABSHEET
NAME=Main
OFFS=0
[ENTRY]
TYP=EGROUPBOX
NAME=G1
PAGENUM=Main
DIM=5,5,600,400
)";
