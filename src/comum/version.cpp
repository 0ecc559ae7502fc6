#include "comum/version.hpp"

namespace chancela {

std::string_view version() {
    return CHANCELA_VERSION;
}

} // namespace chancela
