#pragma once
// The framework's own page script, run in every bridged window's top frame
// right after the invoke function.
#include <string_view>

namespace keltrove::framework {

// Marks an element (and what it holds, up to the next control) as a place
// that moves the window: dragging it moves the window, a double click
// maximises or restores it.
inline constexpr std::string_view kDragRegionAttribute = "data-trellis-drag-region";

// Event callbacks for the event commands, and the drag-region handling.
std::string_view page_support_script();

}  // namespace keltrove::framework
