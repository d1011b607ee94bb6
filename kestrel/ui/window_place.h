#pragma once
// Where the companion windows (tag selection, link status, event and traffic monitors) first
// appear: on the screen of the main window, centred over it and no larger than that screen,
// instead of wherever the platform puts a new window (partly off-screen on a large desktop).
class QWidget;

namespace kestrel {

// Moves and, when it does not fit, shrinks `window` to lie on the screen of `anchor`.
void PlaceOnScreenOf(QWidget& window, const QWidget& anchor);

}  // namespace kestrel
