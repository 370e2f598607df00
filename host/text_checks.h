// Checks and repairs of text that comes from clients: UTF-8 validity, the repair of echoed
// text into valid UTF-8, and the nesting depth of JSON text before a parser recurses into it.
// Pure functions on byte strings; no dependencies beyond the standard library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varo::host {

// Deepest nesting of arrays and objects that parameters may have. The module's parameters
// are at most a few levels deep; the cap keeps a recursive parser far from its stack limit.
inline constexpr size_t kMaxJsonDepth = 64;

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view text);

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD; valid text comes back unchanged.
[[nodiscard]] std::string ToValidUtf8(std::string_view text);

// The deepest nesting of '[' and '{' in JSON text, brackets inside strings not counted. Stops
// counting (and returns limit + 1) once `limit` is passed, so it is linear in any case.
[[nodiscard]] size_t JsonDepth(std::string_view text, size_t limit);

}  // namespace varo::host
