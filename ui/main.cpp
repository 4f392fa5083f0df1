#include "Folders.h"

#include <cstdio>

int main() {
    std::printf("Telvoran %s\n", platform::BuildVersion().c_str());
    return 0;
}
