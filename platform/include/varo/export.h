// The one mark of a name that a library of this project exports on purpose. Every target
// is built with hidden visibility, so a name without it stays inside its library.
#pragma once

#define VARO_EXPORT __attribute__((visibility("default")))
