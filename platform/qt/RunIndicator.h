#pragma once
#include <QColor>
#include <QWidget>

namespace tolvane::qt {

// The run indicator: a filled circle with a border, drawn inside its rectangle.
class RunIndicator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)

public:
    explicit RunIndicator(QWidget* parent = nullptr);

    QColor fillColor() const { return fill_; }
    void setFillColor(const QColor& colour);
    QColor borderColor() const { return border_; }
    void setBorderColor(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_{128, 0, 0};
    QColor border_{64, 64, 64};
};

}  // namespace tolvane::qt
