#pragma once

// Loads a description text into a surface through the loader's own steps:
// BeginLoad, LoadSection until no section is left, FinishLoad when the whole
// stream was read, EndLoad. So every description-file case of a test runs
// the path the program takes.

#include "DeviceSurface.h"

#include <string>

// False when the file is corrupt (as the loader would report it).
inline bool LoadSurfaceText(TfrmDeviceSurface& surface, std::string text) {
    ISurfaceLoadTarget& target = surface;
    const size_t size = text.size();
    target.BeginLoad(std::move(text));
    bool loaded = false;
    try {
        size_t position = 0;
        ISurfaceLoadTarget::TSectionResult result;
        do
            result = target.LoadSection(position);
        while (result == ISurfaceLoadTarget::TSectionResult::Handled);
        loaded = result == ISurfaceLoadTarget::TSectionResult::NoSection && position == size;
        if (loaded) target.FinishLoad();
    } catch (...) {
        loaded = false;
    }
    target.EndLoad();
    return loaded;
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
