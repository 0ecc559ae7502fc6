#pragma once

#include <chrono>

#include "consent/question.hpp"

namespace chancela::consent {

// Asks the user in a task dialog of the service's own, titled chancela and kept above other
// windows: the question, then "Permitir uma vez", "Sempre permitir para este site" (only for a
// question that can be remembered) and "Recusar", the default. Blocks until the user answers;
// closing the window refuses, and after `timeout` the window closes itself (timed_out). A dialog
// that cannot be shown refuses, saying why on standard error.
Answer ask_in_window(const Question& question, std::chrono::milliseconds timeout);

} // namespace chancela::consent
