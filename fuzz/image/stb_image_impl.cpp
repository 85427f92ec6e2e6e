// stb_image's implementation for the fuzz build (in the product it comes with llama.cpp's mtmd).
#define STB_IMAGE_IMPLEMENTATION
#include "stb/stb_image.h"
