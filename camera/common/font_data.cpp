// The card typeface (Andika, SIL Open Font License), embedded at build time so the camera
// components need no font file beside them. QVCAM_FONT_DIR comes from the build.
#include "camera/common/font_data.h"

#if defined(_WIN32)
#define QVCAM_RODATA_SECTION ".section .rdata,\"dr\"\n"
#else
#define QVCAM_RODATA_SECTION ".section .rodata\n"
#endif

#define QVCAM_EMBED(symbol, file)                                         \
  __asm__(QVCAM_RODATA_SECTION ".balign 16\n.globl " #symbol "\n" #symbol \
                               ":\n"                                      \
                               ".incbin \"" QVCAM_FONT_DIR "/" file       \
                               "\"\n"                                     \
                               ".globl " #symbol "_end\n" #symbol "_end:\n.byte 0\n.text\n")

QVCAM_EMBED(qvcam_font_regular, "Andika-Regular.ttf");
QVCAM_EMBED(qvcam_font_bold, "Andika-Bold.ttf");

extern "C" const unsigned char qvcam_font_regular[], qvcam_font_regular_end[];
extern "C" const unsigned char qvcam_font_bold[], qvcam_font_bold_end[];

namespace qvcam::camera {

FontBytes font_bytes(bool bold) {
  if (bold) return {qvcam_font_bold, static_cast<size_t>(qvcam_font_bold_end - qvcam_font_bold)};
  return {qvcam_font_regular, static_cast<size_t>(qvcam_font_regular_end - qvcam_font_regular)};
}

}  // namespace qvcam::camera
