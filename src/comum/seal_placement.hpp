#pragma once

#include <array>
#include <optional>

namespace chancela {

// Where a sign_pdf request asks for a visible seal (its "aparencia"): the page, 1 the first and
// -1 the last (and so on from either end), and the rectangle [x1, y1, x2, y2] in PDF points in
// the page's own coordinates; no rectangle: the seal's own, near the bottom of the page.
struct SealPlacement {
    long long page = 1;
    std::optional<std::array<double, 4>> rectangle;
};

} // namespace chancela
