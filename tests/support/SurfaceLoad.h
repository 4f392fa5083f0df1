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
