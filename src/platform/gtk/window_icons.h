#pragma once

// The program's icon in several sizes up to 128 px, as PNG files embedded at build time from
// packaging/linux/icons (rendered from shell/mark.svg by scripts/make-icons). The window carries
// them itself, so the window system shows the icon also where the installed icon theme is not
// looked up (a build tree, a package unpacked elsewhere).

#include <span>

namespace ombrelune::platform::gtk {

std::span<const std::span<const unsigned char>> window_icon_pngs();

}  // namespace ombrelune::platform::gtk
