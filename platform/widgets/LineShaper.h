// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QString>
#include <array>
#include <cstdint>

namespace tolvane::qt {

// Lays out lines of a list out of pieces kept from line to line. The lines
// of a log are much alike: the same date, the same reply, only the time
// moving on. A line of printable ASCII is cut at its blanks into words and
// blanks; each piece is shaped once (the toolkit's shaping of that text in
// the list's font, kerning and ligatures within it included) and kept, and a
// line is put together from its pieces, each after the one before. Blanks
// cut no ligature; a word's glyphs meet the blank beside it only through
// kerning of the pair, so each pair of a blank and a character is shaped
// once, whole, and only where it lays out as its two pieces side by side
// does the line go together from its pieces. Otherwise, and for any other
// line, Shape says no and the line is shaped whole, as the toolkit does.
class LineShaper {
public:
    void SetFont(const QFont& font);
    // The line's glyphs where the toolkit's shaping of it as one text, with
    // no wrapping, places them, from its top left; and how far it reaches.
    bool Shape(const QString& text, QGlyphRun& run, qreal& advance);
    // The height of such a line, as the toolkit lays it out.
    qreal Height();

    static constexpr int kMaxKept = 1024;  // pieces; past it they are shaped anew

private:
    struct Piece {
        QList<quint32> glyphs;
        QList<QPointF> positions;  // from the piece's top left
        qreal advance = 0;
        bool whole = false;  // one run of glyphs in one font
    };
    Piece ShapeWhole(const QString& text);
    const Piece* Kept(const QString& text);
    bool Apart(char a, char b);

    QFont font_;
    QRawFont raw_;
    bool rawKnown_ = false;
    qreal height_ = -1;
    QHash<QString, Piece> pieces_;
    std::array<std::uint8_t, 128 * 128> pairs_{};  // 0 not yet shaped, 1 apart, 2 not
};

}  // namespace tolvane::qt
