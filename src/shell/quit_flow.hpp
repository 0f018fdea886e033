#pragma once
// Quitting from the tray. Nothing waits to be sent: the program ends at once.
// Pictures wait: the window comes up and the page asks first, with their
// number (the event "quit-requested"); its answer ends the program or not.
#include "app/core.hpp"

namespace norvelle::shell {

class Bridge;
class MainWindow;

// The count may wait for a start or stop under way; past this, the program
// ends as it did before it could ask.
inline constexpr int kQuitCountLimitMs = 5000;

// Runs on the GUI thread and returns at once.
void quit_from_tray(Core& core, Bridge& bridge, MainWindow& window);

}  // namespace norvelle::shell
