#pragma once

namespace larkspur::game {

// The launcher window whose page made a command call. Each operation is a
// request to the shell's event loop: it returns at once, is never awaited,
// and a failure is ignored.
class Window {
public:
    virtual ~Window() = default;
    virtual void hide() = 0;
    virtual void show() = 0;
    virtual void set_focus() = 0;
};

}  // namespace larkspur::game
