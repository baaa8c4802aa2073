/*
 * Builds one shared window with the application's name and version and runs an update check from
 * its button. A click starts the request through updateController and puts up a waiting tip; the
 * outcome comes back as a NotificationCenter notification, which addListen routes to the handler
 * for that answer. The handlers show a message or the update dialog and take the waiting tip down.
 * The constructor creates the widgets before windowDidLoad fills in texts and registers the
 * observers, and the destructor has to remove them because their callbacks capture this.
 */
#include "update/AboutWindowController.h"

#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/OtherTipWindowController.h"
#include "ui/ProgressIndicator.h"
#include "ui/TipWindowBuilder.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/UpdateController.h"
#include "update/UpdateDetailDialog.h"
#include "update/UpdatingTipsWindowController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Called from the constructor's initialiser list, where this can already serve as parent because
// the WindowController base is built first. The parent owns the label, so nothing here deletes it.
QLabel* centredLabel(QWidget* parent, int pixelSize, bool bold = false) {
    auto* label = new QLabel(parent);
    AppStyle::styleTextLabel(label, pixelSize, bold);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

// Measures the title in the button's own default font if it has one, else in the widget font, and
// adds 8 pixels of width and 6 of height. A title 60 wide in a font 15 high gives 68 by 21. The
// size is fixed, so this has to run again after each change of title.
void fitLink(KRCustomBtn* button) {
    const QFontMetrics fm(button->defaultFont().value_or(button->font()));
    button->setFixedSize(fm.horizontalAdvance(button->defaultTitle()) + 8, fm.height() + 6);
}

}  // namespace

AboutWindowController& AboutWindowController::sharedInteractionTipWindow() {
    return sharedTipWindow<AboutWindowController>();
}

void AboutWindowController::openOver(QWidget* over) {
    AboutWindowController& about = sharedInteractionTipWindow();
    if (over) about.showRelativeToWindow(over);
    else about.showWindow(nullptr);
}

// The widgets are children of the window and go with it, which is why the header can hold them as
// plain pointers.
AboutWindowController::AboutWindowController(QWidget* parent)
    : WindowController(QStringLiteral("AboutWindowController"), parent),
      about_windowTipTittle(centredLabel(this, 14, true)),
      about_imageView(new QLabel(this)),
      about_appName(centredLabel(this, 18, true)),
      about_appVersion(centredLabel(this, 13)),
      about_versionUpdateButton(new FlatButton(this)),
      about_privacyPolicyButton(new KRCustomBtn(this)),
      about_separateLabel(centredLabel(this, 12)),
      about_serviceAgreementButton(new KRCustomBtn(this)),
      about_copyRightOne(centredLabel(this, 11)),
      about_copyRightTwo(centredLabel(this, 11)) {
    AppStyle::setIcon(about_imageView, QStringLiteral(":/icons/ic_app_logo.svg"), 88);
    about_imageView->setAlignment(Qt::AlignCenter);
    about_appVersion->setStyleSheet(QStringLiteral("color: %1;").arg(AppStyle::secondaryTextColor().name()));
    AppStyle::stylePrimaryButton(about_versionUpdateButton);
    about_versionUpdateButton->setFocusPolicy(Qt::NoFocus);
    // With this as context object, Qt drops the connection when the window is destroyed, so the
    // lambda cannot run on a dead window.
    connect(about_versionUpdateButton, &FlatButton::clicked, this, [this] { about_versionUpdateButtonClickAction(); });
    for (KRCustomBtn* link : {about_privacyPolicyButton, about_serviceAgreementButton}) {
        AppStyle::styleLinkButton(link, 12);
        link->setTarget(this);
    }
    // The action is the name of a public slot in the header, given as text. The compiler does not
    // compare the two, so a slot and its string have to be renamed together.
    about_privacyPolicyButton->setAction("about_privacyPolicyButtonClickAction");
    about_serviceAgreementButton->setAction("about_serviceAgreementButtonClickAction");
    about_separateLabel->setText(QStringLiteral("|"));
    about_separateLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppStyle::secondaryTextColor().name()));
    for (QLabel* line : {about_copyRightOne, about_copyRightTwo})
        line->setStyleSheet(QStringLiteral("color: %1;").arg(AppStyle::secondaryTextColor().name()));
    // The two documents have no address to open here: links that lead nowhere are not shown.
    for (QWidget* link : {static_cast<QWidget*>(about_privacyPolicyButton), static_cast<QWidget*>(about_separateLabel),
                          static_cast<QWidget*>(about_serviceAgreementButton)})
        link->hide();

    // Equal stretches on both sides keep the links centred. Qt layouts give hidden widgets no
    // room, so the row needs no change whether the links are shown or not.
    auto* links = new QHBoxLayout;
    links->setSpacing(6);
    links->addStretch(1);
    links->addWidget(about_privacyPolicyButton, 0, Qt::AlignVCenter);
    links->addWidget(about_separateLabel, 0, Qt::AlignVCenter);
    links->addWidget(about_serviceAgreementButton, 0, Qt::AlignVCenter);
    links->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 20, 28, 20);
    layout->setSpacing(6);
    layout->addWidget(about_windowTipTittle);
    layout->addSpacing(14);
    layout->addWidget(about_imageView, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(about_appName);
    layout->addWidget(about_appVersion);
    layout->addSpacing(12);
    layout->addWidget(about_versionUpdateButton, 0, Qt::AlignHCenter);
    layout->addSpacing(18);
    layout->addLayout(links);
    layout->addSpacing(4);
    layout->addWidget(about_copyRightOne);
    layout->addWidget(about_copyRightTwo);
    // Just the width is fixed; the height follows the layout. The side margins of 28 leave 304
    // pixels for the content.
    setFixedWidth(360);
    // Has to come last: it reaches resetUIText, which writes to labels and buttons created above.
    windowDidLoad();
}

// The observers registered in addListen hold a bare this, so a notification posted after
// destruction would otherwise call into freed memory.
AboutWindowController::~AboutWindowController() { NotificationCenter::defaultCenter().removeObserver(this); }

// Name and version do not depend on the language and are set once here. The translated texts sit
// in resetUIText, which runs again on a language change.
void AboutWindowController::windowDidLoad() {
    setWhiteBackground();
    about_appName->setText(BundleInfo::bundleName());
    about_appVersion->setText(QStringLiteral("v%1").arg(BundleInfo::shortVersion()));
    resetUIText();
    addListen();
}

// Registers each callback under this as observer, the key by which the destructor removes them all
// at once. The notifications are not tied to a click in this window, so a handler must cope with a
// controller, dialog or tip that does not exist yet.
void AboutWindowController::addListen() {
    auto& nc = NotificationCenter::defaultCenter();
    // QVBasicUpdateDriver posts this once the relaunch tool has been started.
    nc.addObserver(this, kTerminateSelfForUpdate, [this](const Notification&) { terminateSelf(); });
    nc.addObserver(this, kNoNeedUpdateNotification, [this](const Notification&) { noNeedUpdate(); });
    nc.addObserver(this, kUpdateRequestFailNotification, [this](const Notification&) { update_requestFail(); });
    // The release notes travel as the notification's object; a value that is not convertible to
    // text arrives as an empty string.
    nc.addObserver(this, kPopUpdateDialogNotification,
                   [this](const Notification& n) { popUpdateDialog(n.object.toString()); });
    nc.addObserver(this, kQuorviStartUpdateNotification, [this](const Notification&) { StartUpdate(); });
    nc.addObserver(this, kLanguageChangedNoti, [this](const Notification&) { resetUIText(); });
}

// Runs at load and after each language change. Translated titles differ in length, so the button
// sizes are worked out again after the new titles are set.
void AboutWindowController::resetUIText() {
    about_windowTipTittle->setText(QVLocalized("About_WindowTipTittle"));
    setWindowTitle(QVLocalized("About_WindowTipTittle"));
    about_versionUpdateButton->setTitle(QVLocalized("About_VersionUpdateButton"));
    const QFontMetrics fm(about_versionUpdateButton->font());
    // Text width plus 40 pixels, but at least 160: a title 100 wide would need 140 and gets 160,
    // one 150 wide gets 190.
    about_versionUpdateButton->setFixedSize(qMax(160, fm.horizontalAdvance(about_versionUpdateButton->title()) + 40), 32);
    about_privacyPolicyButton->setDefaultTitle(QVLocalized("About_PrivacyPolicyButton"));
    about_serviceAgreementButton->setDefaultTitle(QVLocalized("About_ServiceAgreementButton"));
    fitLink(about_privacyPolicyButton);
    fitLink(about_serviceAgreementButton);
    about_copyRightOne->setText(QVLocalized("About_Copyright"));
    about_copyRightTwo->setText(QVLocalized("About_AllRightsReserved"));
    if (QuorviGlobal::getLanguage().contains("pt-BR")) {
        QFont light = AppStyle::font(12);
        light.setWeight(QFont::Light);
        about_copyRightTwo->setFont(light);
    } else {
        about_copyRightTwo->setFont(AppStyle::font(11));
    }
}

// The waiting tip stays up until an answer handler, StartUpdate or closeEvent takes it down
// through closeUpdatingTips.
void AboutWindowController::about_versionUpdateButtonClickAction() {
    UpdateNotificationReceived();
    showUpdatingTipsWindow();
}

void AboutWindowController::UpdateNotificationReceived() {
    // Created on first use and kept, so later clicks and StartUpdate work with the same
    // controller.
    if (!updateController) updateController = std::make_unique<UpdateController>();
    updateController->getSoftwareUpdate(kUpdateCheckFromAbout);
}

// The tip window is shared, so its content is put back to the checking state before it is shown.
// The member is a QPointer: it does not own the window and turns null if the window is destroyed.
void AboutWindowController::showUpdatingTipsWindow() {
    updatingTipsWindowController = &UpdatingTipsWindowController::sharedUpdatingTipsWindow();
    updatingTipsWindowController->showCheckingTips();
    updatingTipsWindowController->setLevel(kFloatingWindowLevel);
    updatingTipsWindowController->showRelativeToWindow(this);
    updatingTipsWindowController->updatingTips_tipsCircularIndicator->startAnimation();
}

// Does nothing when no tip was ever shown or its window is gone, so each handler can call it
// without asking first.
void AboutWindowController::closeUpdatingTips() {
    if (updatingTipsWindowController) updatingTipsWindowController->close();
}

// The answers come once the server has answered, maybe after the user turned to another
// application; each comes up before the checking window closes, so that while the user stays
// here the keyboard passes from that window to the answer.

void AboutWindowController::noNeedUpdate() {
    creatOtherTipWindow(QVLocalized("Master_Update"), QVLocalized("ConfirmButton"), QStringLiteral("about_update_noNeed"));
    closeUpdatingTips();
}

void AboutWindowController::update_requestFail() {
    creatOtherTipWindow(QVLocalized("Update_ConnectFail"), QVLocalized("ConfirmButton"),
                        QStringLiteral("about_update_requestFail"));
    closeUpdatingTips();
}

// Refills the shared message window for one outcome. Text, button title and object name are all
// overwritten, so none of them is left from an earlier message; the object name tells which
// outcome is on show.
void AboutWindowController::creatOtherTipWindow(const QString& text, const QString& buttonTittle,
                                                const QString& buttonIdentify) {
    otherTipWindowController = &OtherTipWindowController::sharedOtherTipWindow();
    otherTipWindowController->setLevel(kFloatingWindowLevel);
    otherTipWindowController->otherTipWindow_textLabel->setText(text);
    otherTipWindowController->otherTipWindow_button->setTitle(buttonTittle);
    otherTipWindowController->otherTipWindow_button->setObjectName(buttonIdentify);
    otherTipWindowController->showRelativeToWindow(this);
}

void AboutWindowController::popUpdateDialog(const QString& releaseNotes) {
    // One dialog is kept for the window's lifetime, so the notes are replaced before each showing.
    if (!updateDialog) updateDialog = std::make_unique<UpdateDetailDialog>();
    updateDialog->setReleaseNotes(releaseNotes);
    updateDialog->showWindow(kUpdateCheckFromAbout, this);
    closeUpdatingTips();
}

// The notification can arrive without an earlier check from this window, hence the same creation
// on demand as in UpdateNotificationReceived.
void AboutWindowController::StartUpdate() {
    closeUpdatingTips();
    if (!updateController) updateController = std::make_unique<UpdateController>();
    updateController->UpdateSoftware();
}

// Asks the event loop to end with code 0 and returns, so the code that led here still runs to its
// end. No close events are sent on this path, so closeEvent is not part of it.
void AboutWindowController::terminateSelf() { QCoreApplication::exit(0); }

// The waiting tip and the message are separate windows and would otherwise outlast this one on
// screen. The observers stay registered until the destructor.
void AboutWindowController::closeEvent(QCloseEvent* event) {
    closeUpdatingTips();
    if (otherTipWindowController) otherTipWindowController->close();
    WindowController::closeEvent(event);
}
