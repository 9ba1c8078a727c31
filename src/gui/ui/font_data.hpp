#pragma once
// The text faces carried inside the program.
#include <cstddef>
#include <span>

namespace vovere::gui::ui {

std::span<const unsigned char> sans_regular_ttf();
std::span<const unsigned char> sans_bold_ttf();
std::span<const unsigned char> sans_oblique_ttf();
std::span<const unsigned char> mono_regular_ttf();
std::span<const unsigned char> mono_bold_ttf();

}  // namespace vovere::gui::ui
