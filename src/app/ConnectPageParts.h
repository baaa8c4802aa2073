#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class ButtonExpand;
class ConnectCellView;
class QBoxLayout;
class QPushButton;
class QToolButton;
class TextFieldExpand;
class DeviceInformationCellView;
class QLabel;
class QTableWidget;
class QWidget;

// Look and small pieces shared by the connect pages.
namespace ConnectPageParts {

// The page size the layouts are drawn for.
inline constexpr int kPageWidth = 860;
inline constexpr int kPageHeight = 630;

// "No room found": red 44/225 against green and blue 44/255, a grey a shade warmer than
// neutral (not a slip for 44/255).
inline QColor searchingTitleColor() { return QColor::fromRgbF(44.0 / 225.0, 44.0 / 255.0, 44.0 / 255.0, 1.0); }
// The system's red of the no-network title.
inline QColor noNetworkTitleColor() { return QColor(255, 59, 48); }
// Link colour of the search-hint link and the tips' link word.
inline QColor linkColor() { return QColor(40, 127, 208); }

// One of our icons from the resources (":/icons/<name>.svg").
QIcon icon(const QString& name);
// Paints a page white.
void makeWhite(QWidget* page);
// A label that shows text as plain text (texts may come from receivers).
QLabel* plainLabel(QWidget* parent, const QString& objectName);

// The address/PIN field of a connect page with its underline, its connect button and its
// empty-input tip, laid out centred in rows.
struct AddressRow {
    TextFieldExpand* field;
    QWidget* line;
    ButtonExpand* button;
    QLabel* emptyTip;
    QBoxLayout* layout;  // field, line and button; the tip goes below
};
AddressRow addressRow(QWidget* page, const QString& fieldName, const QString& lineName, const QString& buttonName,
                      const QString& tipName);
// A bold title label of pointSize.
QLabel* titleLabel(QWidget* parent, const QString& objectName, double pointSize);
// A flat button showing one of our icons.
QToolButton* iconButton(QWidget* parent, const QString& objectName, const QString& iconName);
// The link-coloured title button that opens and closes the history page.
QPushButton* historyButton(QWidget* parent, const QString& objectName);
// The grey network line's label and its icon, centred in a row.
QBoxLayout* networkLine(QWidget* icon, QLabel* line);

// A receiver list: three columns (the first one stretching), rows of rowHeight separated by the
// list rows' lines, no headers or grid.
void styleListTable(QTableWidget* table, double rowHeight, int secondColumnWidth, int thirdColumnWidth);
// Name and address of a receiver; a name too long for the column ends in an ellipsis.
void fillDeviceInformation(DeviceInformationCellView* cell, const QString& name, const QString& address);
DeviceInformationCellView* deviceInformationCell(const QString& name, const QString& address);
// A grey one-line text cell.
QLabel* textCell(const QString& objectName, const QString& text);
// A row's Connect button, titled.
ConnectCellView* connectCell();

}  // namespace ConnectPageParts
