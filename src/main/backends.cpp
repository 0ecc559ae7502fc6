#include "main/backends.hpp"

namespace chancela {

http::Backends real_backends() {
    http::Backends backends;
    return backends;
}

} // namespace chancela
