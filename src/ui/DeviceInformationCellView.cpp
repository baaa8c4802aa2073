/*
 * Builds the small widgets used as row cells: a name above an address, a centred connect button
 * and a centred tick button. The constructors do all the work; the children belong to the cell and
 * are reached through public pointers, and the cells themselves set no text and connect no
 * signals.
 */
#include "ui/DeviceInformationCellView.h"

#include "ui/AppStyle.h"
#include "ui/FlatButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

DeviceInformationCellView::DeviceInformationCellView(QWidget* parent)
    : QWidget(parent), deviceName(new QLabel(this)), deviceIp(new QLabel(this)) {
    // Receiver names and addresses come from the network: plain text only.
    AppStyle::styleTextLabel(deviceName, 14, true);
    AppStyle::styleTextLabel(deviceIp, 12);
    // styleTextLabel switches wrapping on; it is switched off again so that each text keeps to one
    // line.
    deviceName->setWordWrap(false);
    deviceIp->setWordWrap(false);
    AppStyle::alignWithLayout(deviceName);
    AppStyle::alignWithLayout(deviceIp);
    // Must follow styleTextLabel, which sets the body text colour.
    QPalette pal = deviceIp->palette();
    pal.setColor(QPalette::WindowText, AppStyle::secondaryTextColor());
    deviceIp->setPalette(pal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(2);
    layout->addWidget(deviceName);
    layout->addWidget(deviceIp);
}

ConnectCellView::ConnectCellView(QWidget* parent) : QWidget(parent), connectButton(new FlatButton(this)) {
    // FlatButton compares this name when the pointer enters or leaves and then sets its special
    // border colours.
    connectButton->setObjectName(QStringLiteral("connectButton"));
    AppStyle::styleSecondaryButton(connectButton);
    // Overrides only the title colour of the secondary style, so it has to come after that call.
    connectButton->setTitleNormalColor(AppStyle::accentColor());
    connectButton->setTitleHighlightColor(AppStyle::accentColor());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(connectButton, 0, Qt::AlignCenter);
}

SelectCellView::SelectCellView(QWidget* parent) : QWidget(parent), selectBtn(new QPushButton(this)) {
    selectBtn->setFlat(true);
    // Checkable, so the button keeps its ticked state between clicks.
    selectBtn->setCheckable(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(selectBtn, 0, Qt::AlignCenter);
}
