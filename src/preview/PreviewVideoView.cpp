#include "preview/PreviewVideoView.h"

#include "platform/OpenGLRenderer.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPainter>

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
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RasterPreviewVideoView::setPicture(const QImage& picture) {
    picture_ = picture;
    update();
}

void RasterPreviewVideoView::clearPicture() {
    picture_ = QImage();
    update();
}

void RasterPreviewVideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintPicture(painter, rect(), picture_);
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
    painter.end();
    if (!picture_.isNull() && paintObserver_) paintObserver_();
}
