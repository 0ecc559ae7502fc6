#pragma once

namespace chancela::test {

// Moves the calling process (call it before any thread starts) into a network namespace of its
// own with the loopback interface up and the ephemeral ports below the service's, so that tests
// of the real executable can bind the service's fixed port while other test processes do the
// same. Returns false where that is not permitted (not root); the test then shares the machine's
// loopback.
bool isolate_network();

} // namespace chancela::test
