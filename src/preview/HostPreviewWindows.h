#pragma once

#include "preview/HostPreviewPresenter.h"
#include "preview/PreviewFeed.h"

#include <QObject>
#include <QPointer>
#include <memory>

class HostPreviewWindowController;
class VerticalHostPreviewWindowController;

// The connected page's preview windows: the landscape one for receivers turned 0 or 180
// degrees, the portrait one for 90 or 270, swapped 0.5 s after the receiver turns. Main thread.
class HostPreviewWindows final : public HostPreviewPresenter {
public:
    static constexpr qint64 kRotationSwapDelayMs = 500;

    explicit HostPreviewWindows(std::shared_ptr<PreviewFeed> feed = PreviewFeed::shared());
    ~HostPreviewWindows() override;

    void startPreview(qint64 type, Showing how) override;
    void closePreviewWindows() override;
    void forgetPreviewWindows() override;
    void serverRotationChanged(qint64 rotation) override;
    bool bringPreviewToFront(Showing how) override;
    void setPreviewStarter(std::function<void(qint64 type, Showing how)> starter) override { starter_ = std::move(starter); }

    void changeToHostPreview();
    void changeToVerticalHostPreview();

    HostPreviewWindowController* hostPreviewWindowController() const;
    VerticalHostPreviewWindowController* verticalHostPreviewWindowController() const;

private:
    void startByRotation();

    std::shared_ptr<PreviewFeed> feed_;
    std::function<void(qint64 type, Showing how)> starter_;
    QPointer<HostPreviewWindowController> landscape_;
    QPointer<HostPreviewWindowController> portrait_;
    // Guards the delayed swaps against a presenter that went away.
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};
