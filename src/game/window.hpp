#pragma once

#include "shell/window.hpp"

namespace larkspur::game {

// The window whose page called a command; `launch_game` hides it while the
// game runs.
using shell::Window;

}  // namespace larkspur::game
