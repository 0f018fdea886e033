#pragma once
// What quitting and starting again must not lose: the pictures received and
// not yet sent (the transfer history keeps them, a later run sends them), a
// mark in settings.json that an intake was running when the program ended,
// and the user's choice to start the intake by itself at start-up.
#include <cstddef>

#include "app/core.hpp"
#include "base/result.hpp"

namespace norvelle {

// Pictures received whole (confirmed by their upload) and not yet done with:
// below the running intake's folder, or, while none runs, below the folder
// the next start of the chosen intake receives in. Waits for a start or stop
// under way to end first.
rt::Task<Result<std::size_t>> count_unsent(Core& core);

// Saves whether an intake runs, so the next start-up can offer to resume it.
// A failure is logged only: the intake runs either way.
rt::Task<void> remember_intake_running(Core& core, bool running);

}  // namespace norvelle
