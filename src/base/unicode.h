#pragma once
// Lookups in the generated Unicode tables (unicode_tables.cpp).
#include <cstdint>

namespace pelorn::unicode {

// Simple lowercase mapping; characters without one map to themselves.
char32_t toLower(char32_t c);
// Simple case folding (status C and S); characters without one map to themselves.
char32_t fold(char32_t c);
// Printable: general category L, M, N, P or S, or U+0020.
bool isPrintable(char32_t c);
// The White_Space property.
bool isSpace(char32_t c);

}  // namespace pelorn::unicode
