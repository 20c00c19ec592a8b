// The bar's symbols: bundled SVG files named after the symbols they stand for.
#pragma once

#include <QIcon>

#include <string_view>

namespace ob {

// The symbol drawn at that point size, or a null icon when the symbol file is missing.
QIcon symbolIcon(std::string_view name, int points = 14);

}  // namespace ob
