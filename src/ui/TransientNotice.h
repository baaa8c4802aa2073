#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <memory>

class Timer;

// A short word at the bottom of a window that goes by itself, or stays until the user acts in the
// window when asked to. It never takes the keyboard focus or the mouse (clicks go to the page
// beneath), it stands where it hides no control (higher, or narrower, where one is at the bottom),
// and a new word replaces the one shown. One per window, made on first use; its time runs on the
// injected clock.
class TransientNotice : public QLabel {
    Q_OBJECT
public:
    enum class Kind { Done, Failed };
    // How long a word stays.
    static constexpr qint64 kShownMs = 4000;
    ~TransientNotice() override;

    // Shows text over window (nothing without a window); the window's one notice. With
    // untilUserActs it stays until the user presses a mouse button or a key in the window.
    static TransientNotice* showOver(QWidget* window, const QString& text, Kind kind = Kind::Done,
                                     bool untilUserActs = false);
    // The window's notice, shown or not; null before the first word.
    static TransientNotice* of(const QWidget* window);

    Kind kind() const { return kind_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit TransientNotice(QWidget* window);
    void present(const QString& text, Kind kind, bool untilUserActs);
    void hideEvent(QHideEvent* event) override;
    // While shown, it follows the window's presses, keys and controls.
    void watchTheWindow(bool on);
    // Centred across the window, as wide as the text needs and the window allows, at the bottom or
    // as low above it as hides no control; narrower and taller where no such place is found at
    // that width, else where it hides the least.
    void place();

    QPointer<QWidget> window_;
    std::unique_ptr<Timer> timer_;
    Kind kind_ = Kind::Done;
    bool untilUserActs_ = false;
    bool placeQueued_ = false;
};

// The ends of what runs on after a click and would otherwise end without a word: shown on the
// main window in the interface language.
namespace Notices {
// archive: the full name of the archive made; the word says where it is, since a desktop
// without a file manager opens no folder.
void logsExported(bool ok, const QString& archive);
// The Log item of the main menu and of the connect pages' gear menus: the export, then its word.
void exportLogs();
// fileName: the shared file's name, as the user chose it.
void fileShared(bool ok, const QString& fileName);
// fileName: the name the received file was saved under.
void fileSaved(bool ok, const QString& fileName);
// A cast that ended, or did not start, without the user's doing: key's text, and detail (already
// in the interface language) on a line of its own when there is one. untilUserActs: the word
// stays until the user acts in the window (a cast that ended may have been out of sight).
void castStopped(const char* key, const QString& detail = QString(), bool untilUserActs = false);
}  // namespace Notices
