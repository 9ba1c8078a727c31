// The faces are assembled into the object with .incbin; VOVERE_FONT_DIR comes from the build.
#include "gui/ui/font_data.hpp"

#ifndef VOVERE_FONT_DIR
#error "VOVERE_FONT_DIR must name the folder of the DejaVu faces"
#endif

// For the name vovere_font_sans this places the file's bytes between the labels
// vovere_font_sans_begin and vovere_font_sans_end, then declares both as arrays. extern "C" keeps
// the C++ names equal to the assembler labels. The zero byte comes after the end label, so it is
// not part of the data, and .previous returns to the section that was active before, so that what
// follows does not land in .rodata.
#define VOVERE_INCBIN(name, file)                \
  __asm__(                                       \
      ".section .rodata\n"                       \
      ".balign 16\n"                             \
      ".global " #name "_begin\n" #name          \
      "_begin:\n"                                \
      ".incbin \"" VOVERE_FONT_DIR "/" file      \
      "\"\n"                                     \
      ".global " #name "_end\n" #name            \
      "_end:\n"                                  \
      ".byte 0\n"                                \
      ".previous\n");                            \
  extern "C" const unsigned char name##_begin[]; \
  extern "C" const unsigned char name##_end[];

// The labels are global, so each name must be unique in the whole program.
VOVERE_INCBIN(vovere_font_sans, "DejaVuSans.ttf")
VOVERE_INCBIN(vovere_font_sans_bold, "DejaVuSans-Bold.ttf")
VOVERE_INCBIN(vovere_font_sans_oblique, "DejaVuSans-Oblique.ttf")
VOVERE_INCBIN(vovere_font_mono, "DejaVuSansMono.ttf")
VOVERE_INCBIN(vovere_font_mono_bold, "DejaVuSansMono-Bold.ttf")

namespace vovere::gui::ui {

namespace {
// The span only views static data: it stays valid while the program runs and must not be freed or
// written to.
std::span<const unsigned char> between(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

std::span<const unsigned char> sans_regular_ttf() {
  return between(vovere_font_sans_begin, vovere_font_sans_end);
}
std::span<const unsigned char> sans_bold_ttf() {
  return between(vovere_font_sans_bold_begin, vovere_font_sans_bold_end);
}
std::span<const unsigned char> sans_oblique_ttf() {
  return between(vovere_font_sans_oblique_begin, vovere_font_sans_oblique_end);
}
std::span<const unsigned char> mono_regular_ttf() {
  return between(vovere_font_mono_begin, vovere_font_mono_end);
}
std::span<const unsigned char> mono_bold_ttf() {
  return between(vovere_font_mono_bold_begin, vovere_font_mono_bold_end);
}

}  // namespace vovere::gui::ui
