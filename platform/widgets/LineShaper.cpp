// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/LineShaper.h"

#include <QStaticText>
#include <QTextLayout>
#include <QTextOption>
#include <QTransform>

namespace tolvane::qt {

void LineShaper::SetFont(const QFont& font) {
    font_ = font;
    raw_ = QRawFont();
    rawKnown_ = false;
    height_ = -1;
    pieces_.clear();
    pairs_.fill(0);
    digits_ = 0;
}

qreal LineShaper::Height() {
    if (height_ < 0) {
        QStaticText probe(QStringLiteral("0"));
        probe.setTextFormat(Qt::PlainText);
        QTextOption oneLine;
        oneLine.setWrapMode(QTextOption::NoWrap);
        probe.setTextOption(oneLine);
        probe.prepare(QTransform(), font_);
        height_ = probe.size().height();
    }
    return height_;
}

LineShaper::Piece LineShaper::ShapeWhole(const QString& text) {
    // As a static text lays out its text: one line, no wrapping, its leading in it.
    Piece piece;
    ++shaped_;
    QTextLayout layout(text, font_);
    QTextOption oneLine;
    oneLine.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(oneLine);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return piece;
    }
    line.setLeadingIncluded(true);
    line.setLineWidth(1e7);
    line.setPosition(QPointF(0, 0));
    if (layout.createLine().isValid()) {  // more than one line: not a piece of one
        layout.endLayout();
        return piece;
    }
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1) return piece;
    const QGlyphRun& run = runs.front();
    if (!rawKnown_) {
        raw_ = run.rawFont();
        rawKnown_ = true;
    }
    if (!(run.rawFont() == raw_) || run.flags() != QGlyphRun::GlyphRunFlags()) return piece;
    piece.glyphs = run.glyphIndexes();
    piece.positions = run.positions();
    piece.advance = line.horizontalAdvance();
    piece.whole = piece.glyphs.size() == piece.positions.size();
    return piece;
}

namespace {

bool AllDigits(const QString& text) {
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return !text.isEmpty();
}

}  // namespace

const LineShaper::Piece* LineShaper::Kept(const QString& text) {
    auto it = pieces_.constFind(text);
    if (it == pieces_.constEnd()) {
        // A run of digits: each digit after the one before, as the text
        // shaped whole lays them out.
        Piece piece;
        if (!(text.size() > 1 && AllDigits(text) && DigitsApart() && SideBySide(text, piece))) piece = ShapeWhole(text);
        if (pieces_.size() >= kMaxKept) pieces_.clear();
        it = pieces_.insert(text, std::move(piece));
    }
    return it->whole ? &*it : nullptr;
}

bool LineShaper::DigitsApart() {
    if (digits_ == 0) {
        // Every pair of digits once, each overlapping the next: 00102030...9900.
        QString all;
        for (int a = 0; a < 10; ++a) {
            all += QLatin1Char(static_cast<char>('0' + a));
            for (int b = a + 1; b < 10; ++b) {
                all += QLatin1Char(static_cast<char>('0' + a));
                all += QLatin1Char(static_cast<char>('0' + b));
            }
        }
        all += QLatin1Char('0');
        digits_ = 2;
        Piece composed;
        if (SideBySide(all, composed) && Same(ShapeWhole(all), {&composed})) digits_ = 1;
    }
    return digits_ == 1;
}

void LineShaper::Append(Piece& line, const Piece& piece) {
    line.glyphs += piece.glyphs;
    for (const QPointF& p : piece.positions) line.positions.append(p + QPointF(line.advance, 0));
    line.advance += piece.advance;
}

bool LineShaper::SideBySide(const QString& text, Piece& out) {
    out = Piece();
    out.whole = true;
    for (const QChar c : text) {
        const Piece* alone = Kept(QString(c));
        if (!alone) return false;
        Append(out, *alone);
    }
    return true;
}

std::uint8_t& LineShaper::Pair(char a, char b) {
    return pairs_[static_cast<std::size_t>(a) * 128 + static_cast<std::size_t>(b)];
}

bool LineShaper::Apart(char a, char b) {
    std::uint8_t& known = Pair(a, b);
    if (known == 0) {
        // The pair shaped whole, against its two pieces side by side.
        const QString left{QLatin1Char(a)}, right{QLatin1Char(b)};
        const Piece* l = Kept(left);
        const Piece* r = Kept(right);
        known = l && r && Same(ShapeWhole(left + right), {l, r}) ? 1 : 2;
    }
    return known == 1;
}

bool LineShaper::Same(const Piece& whole, std::initializer_list<const Piece*> pieces) {
    if (!whole.whole) return false;
    qsizetype i = 0;
    qreal x = 0;
    for (const Piece* piece : pieces) {
        for (qsizetype j = 0; j < piece->glyphs.size(); ++j, ++i)
            if (i >= whole.glyphs.size() || whole.glyphs[i] != piece->glyphs[j] ||
                whole.positions[i] != piece->positions[j] + QPointF(x, 0))
                return false;
        x += piece->advance;
    }
    return i == whole.glyphs.size() && whole.advance == x;
}

bool LineShaper::Shape(const QString& text, QGlyphRun& run, qreal& advance) {
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) return false;
    // The pieces: each blank on its own, runs of digits, and the runs of
    // other characters between them; a time of day is the same few pieces.
    const auto kind = [](QChar c) { return c == QLatin1Char(' ') ? 0 : c.isDigit() ? 1 : 2; };
    Piece line;
    line.whole = true;
    char before = 0;
    bool unknownPairs = false;
    const qsizetype n = text.size();
    for (qsizetype start = 0; start < n;) {
        qsizetype end = start + 1;
        if (kind(text[start]) != 0)
            while (end < n && kind(text[end]) == kind(text[start])) ++end;
        const char first = static_cast<char>(text[start].unicode());
        if (before != 0) {
            const std::uint8_t known = Pair(before, first);
            if (known == 2) return false;
            unknownPairs = unknownPairs || known == 0;
        }
        const Piece* piece = Kept(text.mid(start, end - start));
        if (!piece) return false;
        Append(line, *piece);
        before = static_cast<char>(text[end - 1].unicode());
        start = end;
    }
    if (unknownPairs) {
        // Pairs not met before: the line shaped whole once, against its
        // pieces; where they agree, so do its pairs, and where they do not,
        // the pairs are shaped one by one to find those that do not.
        const bool same = Same(ShapeWhole(text), {&line});
        for (qsizetype i = 1; i < n; ++i) {
            const QChar a = text[i - 1], b = text[i];
            if (kind(a) == kind(b) && kind(a) != 0) continue;  // within a piece
            std::uint8_t& known = Pair(static_cast<char>(a.unicode()), static_cast<char>(b.unicode()));
            if (known == 0 && same) known = 1;
            else if (known == 0) Apart(static_cast<char>(a.unicode()), static_cast<char>(b.unicode()));
        }
        if (!same) return false;
    }
    run = QGlyphRun();
    run.setRawFont(raw_);
    run.setGlyphIndexes(line.glyphs);
    run.setPositions(line.positions);
    advance = line.advance;
    return true;
}

}  // namespace tolvane::qt
