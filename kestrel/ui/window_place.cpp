#include "kestrel/ui/window_place.h"

#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace kestrel {

namespace {

// Room left for the frame the window manager draws around a window.
constexpr int kFrameRoomX = 16;
constexpr int kFrameRoomY = 48;

}  // namespace

void PlaceOnScreenOf(QWidget& window, const QWidget& anchor) {
    const QScreen* screen = anchor.screen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize room(std::max(area.width() - kFrameRoomX, 1),
                     std::max(area.height() - kFrameRoomY, 1));
    window.resize(window.size().boundedTo(room));
    QRect place(QPoint(), window.size());
    const QRect over = anchor.isVisible() ? anchor.frameGeometry() : area;
    place.moveCenter(over.center());
    // A window that cannot shrink to the screen (its minimum size) starts at the screen's corner.
    const int right = std::max(area.left(), area.left() + room.width() - place.width());
    const int bottom = std::max(area.top(), area.top() + room.height() - place.height());
    place.moveLeft(std::clamp(place.left(), area.left(), right));
    place.moveTop(std::clamp(place.top(), area.top(), bottom));
    window.move(place.topLeft());
}

}  // namespace kestrel
