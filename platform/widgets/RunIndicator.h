// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>

class QPainter;

namespace tolvane::qt {

// The run indicator: a filled circle with a border, drawn inside its
// rectangle. Its tooltip and accessible description are its details, worked
// out when they are shown or read.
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

    void SetDetails(std::function<QString()> details) { details_ = std::move(details); }
    // The details, or the accessible description the window gives when there are none.
    QString Details() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void Draw(QPainter& painter) const;

    struct Look {
        QRgb fill = 0, border = 0, behind = 0;
        QSize size;
        qreal ratio = 0;
        bool operator==(const Look&) const = default;
    };
    struct Kept {
        Look look;
        QImage picture;
    };
    std::array<Kept, 2> kept_;  // the lit and the dark
    std::size_t nextKept_ = 0;
    QColor fill_{128, 0, 0};
    QColor border_{64, 64, 64};
    std::function<QString()> details_;
};

}  // namespace tolvane::qt
