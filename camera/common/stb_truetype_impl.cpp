// The one compiled copy of the stb_truetype rasteriser (Debian libstb-dev).
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>
