// SPDX-License-Identifier: Apache-2.0
#include "ui/ReplyMenus.h"

#include <QAction>
#include <QEvent>
#include <QGroupBox>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QToolTip>
#include <memory>

#include "base/RuntimeError.h"
#include "core/frmTolvane.h"

namespace tolvane::qt {

// Adds two choices to the form, hex for the request field and a pattern for the value frame,
// through context menus, tooltips and accessible descriptions. The logic's ReplyRules are the one
// record of both: each setter copies the rules, changes its part and hands the whole back, so the
// other choice is kept. Describe then renews the descriptions, while tooltips are put together in
// eventFilter when asked for. The logic and both widgets are used by reference or pointer, so they
// must outlive the handlers connected here.
ReplyMenus::ReplyMenus(frmTolvane& logic, QLineEdit* request, QGroupBox* valueFrame, QObject* parent)
    : QObject(parent), logic_(logic), request_(request), valueFrame_(valueFrame) {
    hex_ = new QAction(tr("Hex"), this);
    hex_->setCheckable(true);
    // Fires for setChecked as well as for a click; SetHex ends the echo by returning when the
    // rules already agree.
    connect(hex_, &QAction::toggled, this, [this](bool on) { SetHex(on); });
    valuePattern_ = new QAction(tr("Value pattern…"), this);
    connect(valuePattern_, &QAction::triggered, this, [this] {
        const QString current =
            logic_.Rules().valuePattern ? QString::fromStdString(logic_.Rules().valuePattern->Text()) : QString();
        // Keeps cancel apart from an empty answer: no value leaves the pattern alone, while an
        // empty string clears it.
        std::optional<QString> answer;
        if (ask_) {
            answer = ask_(current);
        } else {
            bool ok = false;
            const QString text = QInputDialog::getText(
                valueFrame_->window(), tr("Value pattern"),
                tr("The value test's number: the first group the pattern finds in a reply (empty: its first "
                   "seven characters)"),
                QLineEdit::Normal, current, &ok);
            if (ok) answer = text;
        }
        if (!answer) return;
        const QString wrong = SetValuePattern(*answer);
        if (!wrong.isEmpty()) QMessageBox::warning(valueFrame_->window(), tr("Value pattern"), wrong);
    });

    // The request field's own menu, with Hex after it.
    request_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(request_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The caller owns the menu Qt creates here, hence the unique_ptr. The Hex action belongs
        // to this object and outlives each menu it is added to.
        std::unique_ptr<QMenu> menu(request_->createStandardContextMenu());
        menu->addSeparator();
        // Takes the tick from the rules each time the menu opens, in case they were changed by
        // another way than this action.
        hex_->setChecked(logic_.Rules().requestHex);
        menu->addAction(hex_);
        // Blocks until the menu closes, so the menu may be destroyed when the handler returns.
        menu->exec(request_->mapToGlobal(at));
    });
    valueFrame_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(valueFrame_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu;
        menu.addAction(valuePattern_);
        menu.exec(valueFrame_->mapToGlobal(at));
    });
    request_->installEventFilter(this);
    valueFrame_->installEventFilter(this);
    // The descriptions as they were before any tip. Describe builds on these, so repeated changes
    // do not pile tips on one another.
    requestDescription_ = request_->accessibleDescription();
    valueDescription_ = valueFrame_->accessibleDescription();
}

void ReplyMenus::Describe() {
    auto with = [](const QString& own, const QString& tip) {
        return tip.isEmpty() ? own : own.isEmpty() ? tip : own + QStringLiteral("\n") + tip;
    };
    request_->setAccessibleDescription(with(requestDescription_, RequestTip()));
    valueFrame_->setAccessibleDescription(with(valueDescription_, ValueTip()));
}

// The rules are set before the action is ticked: setChecked calls back in here, finds them equal
// and returns. The text in the field is not converted.
void ReplyMenus::SetHex(bool on) {
    ReplyRules rules = logic_.Rules();
    if (rules.requestHex == on) return;
    rules.requestHex = on;
    logic_.SetReplyRules(std::move(rules));
    if (hex_->isChecked() != on) hex_->setChecked(on);
    Describe();
}

// Returns an empty string on success, otherwise the message to show. A pattern that does not
// compile returns before SetReplyRules, so the former one stays in force.
QString ReplyMenus::SetValuePattern(const QString& pattern) {
    ReplyRules rules = logic_.Rules();
    if (pattern.isEmpty()) {
        rules.valuePattern.reset();
    } else {
        try {
            rules.valuePattern = std::make_shared<ReplyPattern>(pattern.toStdString());
        } catch (const RuntimeError& e) {
            // Both texts go into one arg call, so a "%2" inside the operator's pattern is not
            // taken for a placeholder.
            return tr("\"%1\" is not a pattern: %2").arg(pattern, QString::fromStdString(e.Description()));
        }
    }
    logic_.SetReplyRules(std::move(rules));
    Describe();
    return {};
}

QString ReplyMenus::RequestTip() const {
    if (!logic_.Rules().requestHex) return {};
    return tr("Sent as bytes: the field holds them in hex, two digits a byte (Hex in its context menu)");
}

QString ReplyMenus::ValueTip() const {
    if (!logic_.Rules().valuePattern) return {};
    return tr("The value test reads the number the pattern %1 finds in each reply (Value pattern… in the "
              "context menu)")
        .arg(QString::fromStdString(logic_.Rules().valuePattern->Text()));
}

bool ReplyMenus::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip) return false;
    // Worked out at the moment of showing, so the tip follows the current rules with nothing to
    // refresh.
    const QString tip = watched == request_ ? RequestTip() : watched == valueFrame_ ? ValueTip() : QString();
    if (tip.isEmpty()) return false;  // the tooltip it has, if any
    auto* help = static_cast<QHelpEvent*>(event);
    // A tip that is not empty means watched is one of the two widgets, which makes this cast
    // valid.
    auto* widget = static_cast<QWidget*>(watched);
    const QString own = widget->toolTip();
    QToolTip::showText(help->globalPos(), own.isEmpty() ? tip : own + QStringLiteral("\n") + tip, widget);
    // Stops the event here; otherwise the widget would go on to handle its own tooltip.
    return true;
}

}  // namespace tolvane::qt
