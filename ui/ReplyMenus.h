// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QAction;
class QGroupBox;
class QLineEdit;

namespace tolvane {
class frmTolvane;
}

namespace tolvane::qt {

// The window's choices for devices that answer otherwise: "Hex" in the
// context menu of the request field (the field then holds the request's
// bytes in hex), and "Value pattern…" in the context menu of the Tolvane
// frame (the value test's number found by a pattern). Each choice in force
// is said in the tooltip of its field or frame; with none, the field and
// the frame are as they were.
class ReplyMenus : public QObject {
public:
    ReplyMenus(frmTolvane& logic, QLineEdit* request, QGroupBox* valueFrame, QObject* parent);

    QAction* HexAction() const { return hex_; }
    QAction* ValuePatternAction() const { return valuePattern_; }
    // Asks for the pattern, the one in force filled in; nothing when the
    // operator cancels. A dialog unless a test sets its own.
    void SetPatternAsker(std::function<std::optional<QString>(const QString& current)> ask) { ask_ = std::move(ask); }
    // Sets the value pattern ("" for none); a pattern that is none is refused:
    // what is wrong with it, empty when it is taken. The menu's choice shows
    // it in a message.
    QString SetValuePattern(const QString& pattern);
    void SetHex(bool on);

    // What the tooltips say while a choice is in force; empty while none is.
    QString RequestTip() const;
    QString ValueTip() const;
    // Says the choices in force in the accessible descriptions of the field
    // and the frame, as their tooltips do; the window calls it once the
    // command line's choices are in.
    void Describe();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    frmTolvane& logic_;
    QLineEdit* request_;
    QGroupBox* valueFrame_;
    QAction* hex_;
    QAction* valuePattern_;
    std::function<std::optional<QString>(const QString&)> ask_;
    QString requestDescription_, valueDescription_;  // the window's own
};

}  // namespace tolvane::qt
