#pragma once
// Readable failure messages for window positions and sizes.

#include <ostream>

#include "platform/desktop.h"

namespace vesk::platform {
inline void PrintTo(const LogicalPosition& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const LogicalSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace vesk::platform
