#pragma once

#include "ui/WindowController.h"

class ProgressIndicator;
class QLabel;

// Shown while logs are collected; the caller runs the spinner.
class GetingLogsWindowController : public WindowController {
    Q_OBJECT
public:
    static GetingLogsWindowController& sharedGetingLogsWindow();
    explicit GetingLogsWindowController(QWidget* parent = nullptr);
    ~GetingLogsWindowController() override;

    QLabel* getingLogs_tipsLabel;
    ProgressIndicator* getingLogs_tipsCircularIndicator;

    void resetUIText();

private:
    void windowDidLoad();
};
