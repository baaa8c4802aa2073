#pragma once

#include "ui/WindowController.h"

class FlatButton;
class QLabel;

// Open-button identifiers that choose what the permission prompt grants.
inline constexpr const char* kGetPermissionRemoteControl = "getPermission_remoteControl";
inline constexpr const char* kGetPermissionCaptureScreen = "getPermission_captureScreen";

// The permission prompt: the caller sets the title and text and gives the open button the
// identifier (object name) of the permission; the open button asks the system for it, the
// close button only closes.
class GetPermissionWindowController : public WindowController {
    Q_OBJECT
public:
    static GetPermissionWindowController& sharedGetPermissionWindow();
    explicit GetPermissionWindowController(QWidget* parent = nullptr);

    QLabel* getPermission_imageView;
    QLabel* getPermission_title;
    QLabel* getPermission_text;
    FlatButton* getPermission_openButton;
    FlatButton* getPermission_closeButton;

    void getPermission_openButtonClickAction();
    void getPermission_denyButtonClickAction();

    // Whether this system has a settings pane that grants the permission of identifier.
    static bool hasSettingsToOpen(const QString& identifier);

    // Shows the shared prompt centred over the main window, at the floating level, with the
    // remote controller's title, text and open-button identifier (its permission presenter).
    // The open button is offered only where there is something to open.
    static void presentForRemoteControl(const QString& title, const QString& text, const QString& openButtonIdentifier);
    // Makes presentForRemoteControl the remote controller's permission presenter.
    static void installForRemoteControl();

signals:
    // The user turned the prompt down (its close button).
    void declined();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void windowDidLoad();
    // The open button's visibility and title for its identifier.
    void refreshOpenButton();
};
