#pragma once

#include <QtGlobal>

// What a cast shows, as QuorviGlobal's cast source type holds it.
inline constexpr qint64 kCastSourceMainDisplay = 0;
inline constexpr qint64 kCastSourceExtendedDisplay = 1;
