// Image packer (-r). Not built yet: the command reports that it is unavailable.
#include <cstdio>

#include "voraImage.h"

int image_pack(const char*, const char*, const char*) {
    std::fprintf(stderr, "fwpack: packing (-r) is not available in this build\n");
    return -1;
}
