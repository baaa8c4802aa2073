#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class ConnectCellView;
class DeviceInformationCellView;
class QLabel;
class QTableWidget;
class QWidget;

// Look and small pieces shared by the connect pages.
namespace ConnectPageParts {

// The page size the layouts are drawn for.
inline constexpr int kPageWidth = 860;
inline constexpr int kPageHeight = 630;

// "No room found" (its red is 44/225, as the original has it).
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
// The history button's title font.
QFont historyButtonFont(const QFont& base);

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
