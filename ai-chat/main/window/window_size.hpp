#pragma once

#include <algorithm>

namespace tavrin::chat {

struct WindowSize {
  int width;
  int height;
};

inline constexpr WindowSize preferred_window_size{1180, 820};
inline constexpr WindowSize minimum_window_size{360, 520};

// The window's first size: the preferred one, or less where the screen's work area (what its
// panels leave) is smaller, with room for the title bar and the frame; never below the minimum.
constexpr WindowSize default_window_size(int area_width, int area_height) {
  constexpr int frame_width = 40;
  constexpr int frame_height = 80;
  return {std::clamp(area_width - frame_width, minimum_window_size.width, preferred_window_size.width),
          std::clamp(area_height - frame_height, minimum_window_size.height, preferred_window_size.height)};
}

}  // namespace tavrin::chat
