#pragma once

#include <string_view>

namespace chancela {

// The service's version, the project version the build was configured with ("0.1.0").
std::string_view version();

} // namespace chancela
