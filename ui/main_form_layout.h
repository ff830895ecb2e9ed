// SPDX-License-Identifier: MIT
// The window's layout, toolkit-free: where each control stands at the design
// resolution of 120 pixels per inch, whether it shows, whether Tab stops on
// it, and the one way a design length becomes screen pixels. The Qt and the
// Win32 view both build from it, and their tests compare with it.
#pragma once

#include <array>
#include <cstddef>

namespace veltra {

inline constexpr int kLayoutDpi = 120;
inline constexpr int kClientWidth = 307;
inline constexpr int kClientHeight = 166;
inline constexpr int kFontPixels = 14;  // the character height of the window's font

// The controls, in tab order (the picture, last, takes no part in it).
enum class Control {
  ComboBox2,
  ComboBox1,
  CheckBox1,
  Button2,
  ProgressBar1,
  Button3,
  Edit2,
  Image1
};

struct LayoutRect {
  int left = 0, top = 0, width = 0, height = 0;
  friend constexpr bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

struct ControlLayout {
  Control control;
  const char* name;  // the control's name in the form
  LayoutRect rect;   // in the client area, at kLayoutDpi
  bool shown;        // visible from the start
  bool inTabOrder;   // has a place in the tab order
  bool tabStop;      // Tab stops on it (when shown)
};

inline constexpr std::array<ControlLayout, 8> kMainFormLayout{{
    {Control::ComboBox2, "ComboBox2", {216, 64, 81, 24}, true, true, true},   // port list
    {Control::ComboBox1, "ComboBox1", {192, 77, 84, 24}, false, true, true},  // speed list
    {Control::CheckBox1, "CheckBox1", {93, 55, 85, 21}, false, true, true},   // EEPROM
    {Control::Button2, "Button2", {216, 96, 81, 24}, true, true, true},       // Write
    {Control::ProgressBar1, "ProgressBar1", {8, 32, 290, 24}, true, true, false},
    {Control::Button3, "Button3", {216, 132, 80, 24}, true, true, true},  // Cancel
    {Control::Edit2, "Edit2", {8, 4, 290, 24}, true, true, true},         // status line
    {Control::Image1, "Image1", {8, 64, 193, 89}, true, false, false},    // the picture
}};

constexpr const ControlLayout& LayoutOf(Control control) {
  return kMainFormLayout[static_cast<std::size_t>(control)];
}

// A design length on a screen of `dpi` pixels per inch, rounded to the
// nearest pixel, halves away from zero.
constexpr int ScaleLength(int length, int dpi) {
  const long long scaled = static_cast<long long>(length) * dpi;
  const long long half = kLayoutDpi / 2;
  return static_cast<int>(scaled >= 0 ? (scaled + half) / kLayoutDpi
                                      : -((-scaled + half) / kLayoutDpi));
}

// A design rectangle on that screen: the edges are scaled and rounded, not the
// sizes, so that controls that touch in the design still touch.
constexpr LayoutRect ScaleRect(const LayoutRect& design, int dpi) {
  const int left = ScaleLength(design.left, dpi);
  const int top = ScaleLength(design.top, dpi);
  return {left, top, ScaleLength(design.left + design.width, dpi) - left,
          ScaleLength(design.top + design.height, dpi) - top};
}

}  // namespace veltra
