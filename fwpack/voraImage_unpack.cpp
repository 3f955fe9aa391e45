// Image unpacker (-d). Not built yet: the command reports that it is unavailable.
#include <cstdio>

#include "voraImage.h"

int image_unpack(const char*, const char*) {
    std::fprintf(stderr, "fwpack: unpacking (-d) is not available in this build\n");
    return -1;
}
