#pragma once
// The data-access wait cursor: shows the application's busy cursor while shown.
namespace ui {

class WaitCursor {
public:
    WaitCursor() = default;  // no owner; created and kept, not shown
    ~WaitCursor();
    void Show();
    void Hide();
    bool Shown() const { return shown_; }

private:
    bool shown_ = false;
};

} // namespace ui
