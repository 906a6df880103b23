#pragma once
// Window behaviours of the platform's forms: opening centred on the screen, and repainting at
// once while a handler keeps the event loop waiting.
class QWidget;

namespace ui {

// The window opens centred on its screen's available area, its frame included: when it is
// first shown, and once more if the window manager gives it a frame of another size then.
void CenterOnScreen(QWidget* window);

// Repaints the window now and lets the window system's own events and timers through
// (exposure, the window manager's pings) while a handler runs on; user input is not taken
// meanwhile, so no click or key can start anything, a request to close the window is declined,
// and socket notifiers wait until the handler is done.
void RepaintNow(QWidget* window);

} // namespace ui
