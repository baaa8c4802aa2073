#pragma once

#include <QPointF>
#include <QRectF>

// Layout rules of the controls are written with the origin at the bottom-left and y growing
// upwards; Qt's origin is the top-left. Every conversion goes through here.
namespace LayoutGeometry {

// A rectangle given from the bottom-left of a container of height containerHeight.
inline QRectF fromBottomLeft(const QRectF& r, double containerHeight) {
    return QRectF(r.x(), containerHeight - r.y() - r.height(), r.width(), r.height());
}

// Back again (the conversion is its own inverse).
inline QRectF toBottomLeft(const QRectF& r, double containerHeight) { return fromBottomLeft(r, containerHeight); }

}  // namespace LayoutGeometry
