/*
 * Draws the newest preview picture over the whole view, through OpenGL or on the raster. create()
 * picks the kind once per view; from then on setPicture() stores the image and asks for a repaint,
 * and the paint handler draws whatever is stored by then. Both kinds share paintPicture(), but the
 * raster one scales four-byte pictures itself into a buffer it keeps.
 */
#include "preview/PreviewVideoView.h"

#include "platform/OpenGLRenderer.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPainter>
#include <libyuv.h>

const QColor PreviewVideoView::kEmptyColor(236, 236, 236);

void PreviewVideoView::paintPicture(QPainter& painter, const QRect& rect, const QImage& picture) {
    if (rect.isEmpty()) return;
    if (picture.isNull()) {
        painter.fillRect(rect, kEmptyColor);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect, picture);
}

// Tries a real context once and keeps the answer for the life of the process. The first call needs
// the application object and the GUI thread, since it creates a surface.
bool PreviewVideoView::openGLAvailable() {
    static const bool available = [] {
        if (QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
        QOpenGLContext context;
        if (!context.create()) return false;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        return surface.isValid() && context.makeCurrent(&surface);
    }();
    return available;
}

PreviewVideoView* PreviewVideoView::create(QWidget* parent) {
    // A renderer on the CPU paints no faster than the raster, and would stay loaded after the
    // preview: only a GPU is worth a context (and is asked for one only then).
    if (openGLRenderer() == OpenGLRenderer::Hardware && openGLAvailable()) return new GLPreviewVideoView(parent);
    return new RasterPreviewVideoView(parent);
}

RasterPreviewVideoView::RasterPreviewVideoView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoLayer"));
    // Qt does not clear the background of an opaque widget, so each paint has to cover the full
    // rectangle, with the empty colour when there is no picture.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RasterPreviewVideoView::setPicture(const QImage& picture) {
    picture_ = picture;
    update();
}

void RasterPreviewVideoView::clearPicture() {
    picture_ = QImage();
    scaled_ = QImage();
    update();
}

void RasterPreviewVideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal ratio = devicePixelRatioF();
    // Works in device pixels: a 400 x 300 view at ratio 1.5 needs a 600 x 450 buffer. Setting the
    // same ratio on the buffer below makes it cover 400 x 300 again when drawn.
    const QSize target = (QSizeF(size()) * ratio).toSize();
    const bool fourBytes = picture_.format() == QImage::Format_RGB32 || picture_.format() == QImage::Format_ARGB32 ||
                           picture_.format() == QImage::Format_ARGB32_Premultiplied;
    if (picture_.isNull() || target.isEmpty() || !fourBytes || picture_.size() == target) {
        paintPicture(painter, rect(), picture_);
    } else {
        // libyuv scales several times faster than the painter's smooth transform; the buffer is
        // kept from paint to paint, so a picture costs no allocation.
        if (scaled_.size() != target || scaled_.format() != picture_.format()) scaled_ = QImage(target, picture_.format());
        libyuv::ARGBScale(picture_.constBits(), int(picture_.bytesPerLine()), picture_.width(), picture_.height(),
                          scaled_.bits(), int(scaled_.bytesPerLine()), target.width(), target.height(),
                          libyuv::kFilterBilinear);
        scaled_.setDevicePixelRatio(ratio);
        painter.drawImage(QPoint(0, 0), scaled_);
    }
    if (!picture_.isNull() && paintObserver_) paintObserver_();
}

GLPreviewVideoView::GLPreviewVideoView(QWidget* parent) : QOpenGLWidget(parent) {
    setObjectName(QStringLiteral("videoLayer"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GLPreviewVideoView::setPicture(const QImage& picture) {
    picture_ = picture;
    update();
}

void GLPreviewVideoView::clearPicture() {
    picture_ = QImage();
    update();
}

void GLPreviewVideoView::paintGL() {
    QPainter painter(this);
    paintPicture(painter, rect(), picture_);
    // Ended before the observer is told, so that the painter has finished its drawing by then.
    painter.end();
    if (!picture_.isNull() && paintObserver_) paintObserver_();
}
