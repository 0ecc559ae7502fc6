#pragma once

namespace chancela::sistema {

// A boolean socket option by its level and name.
struct SocketOption {
    int level = 0;
    int name = 0;
};

// The option a listening socket sets before it binds. Elsewhere SO_REUSEADDR lets a restarted
// service bind while the last run's connections linger in TIME_WAIT; on Windows the same option
// would let a second socket bind a port that is already listening, so there the port is held
// with SO_EXCLUSIVEADDRUSE instead.
SocketOption listening_address_option();

} // namespace chancela::sistema
