#pragma once

namespace larkspur::shell {

// A launcher window as commands see it. Each operation is a request to the
// event loop: it may be asked for from any thread, returns at once, is never
// awaited, and a failure is ignored.
class Window {
public:
    virtual ~Window() = default;
    virtual void unminimize() = 0;
    virtual void hide() = 0;
    virtual void show() = 0;
    virtual void set_focus() = 0;
};

}  // namespace larkspur::shell
