#pragma once

#include "ui/TextFieldExpand.h"
#include "ui/WindowController.h"

class FlatButton;
class QLabel;

// The confirm button's identifier while the window serves the first-launch prompt.
inline constexpr const char* kFirstNoDeviceName = "firstNoDeviceName";
inline constexpr const char* kQuorviMacClientNameKey = "QuorviMacClientName";
inline constexpr const char* kQuorviClientFirstTimeInstallKey = "QuorviClientFirstTimeInstall";
// Longest client name, in UTF-16 units.
inline constexpr qsizetype kClientNameMaxLength = 30;

// The device-name window: this computer's name as receivers show it. Confirm (or Return) stores
// the trimmed name; an empty one shows a tip and keeps the window open. Cancel at the first-launch
// prompt stores the login name, so a name always exists afterwards. One window for the run.
class ModifyDeviceNameWindowController : public WindowController, public TextFieldExpandOperator {
    Q_OBJECT
public:
    static ModifyDeviceNameWindowController& sharedInteractionTipWindow();
    explicit ModifyDeviceNameWindowController(QWidget* parent = nullptr);
    ~ModifyDeviceNameWindowController() override;

    QLabel* modifyDeviceName_imageView;
    QLabel* modifyDeviceName_tipTittle;
    QLabel* modifyDeviceName_tipContent;
    TextFieldExpand* modifyDeviceName_editBox;
    FlatButton* modifyDeviceName_cancelButton;
    FlatButton* modifyDeviceName_confirmButton;
    QLabel* modifyDeviceName_InputEmptyTip;

    // The name as it may be stored or typed: control characters (line breaks, tabs) removed,
    // cut to at most 30 UTF-16 units at a character boundary. Blanks at the ends stay (typing
    // goes on); confirming trims them.
    static QString limitedName(const QString& text);
    // The current user's login name.
    static QString loginName();

    // The first-launch prompt: centred over window, above it, marked, field focused with the
    // proposed name selected.
    void presentFirstLaunchPrompt(QWidget* window);
    // The settings menus' name item: the stored name to edit, centred over window, field focused
    // with the name selected.
    void presentForEditing(QWidget* window);

    void resetUIText();
    void controlTextDidChange();
    void modifyDeviceName_inputEnterKeyAction();
    void modifyDeviceName_confirmButtonClickAction();
    void modifyDeviceName_cancelButtonClickAction();
    void modifyDeviceName_EnterKeyIsUpOperator(quint16 keyCode) override;

private:
    void windowDidLoad();
    void markNotFirstTimeInstall();
};
