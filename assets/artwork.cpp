// Draws Ferrolin's artwork: the wordmark bitmap shown in the calling window's header and
// the application icon in every size the desktop asks for. Run through assets/generate;
// the outputs are committed, so a build never needs this program.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>

namespace {

// The wordmark image and the band of it that the header shows (top-down rows).
constexpr int wordmark_width = 1717;
constexpr int wordmark_height = 916;
constexpr QRect lettering_band(100, 300, 1540, 264);
constexpr int dots_per_metre = 3780;

const QColor navy(20, 43, 67);
const QColor arrow_blue(28, 110, 196);
const QColor teal(8, 127, 128);

// A stroke that sweeps under the lettering and ends in an arrow head pointing right.
void draw_arrow(QPainter& painter, QRectF band) {
    QPainterPath stroke;
    const double y = band.bottom() - 46;
    stroke.moveTo(band.left() + 40, y - 10);
    stroke.cubicTo(band.left() + 500, y + 28, band.right() - 520, y + 20, band.right() - 120, y - 30);
    painter.setPen(QPen(arrow_blue, 22, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(stroke);
    QPainterPath head;
    const QPointF tip(band.right() - 40, y - 62);
    head.moveTo(tip);
    head.lineTo(tip + QPointF(-112, -6));
    head.lineTo(tip + QPointF(-48, 84));
    head.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(arrow_blue);
    painter.drawPath(head);
}

bool wordmark(const QString& file) {
    QImage image(wordmark_width, wordmark_height, QImage::Format_RGB888);
    image.fill(Qt::white);
    image.setDotsPerMeterX(dots_per_metre);
    image.setDotsPerMeterY(dots_per_metre);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font("Open Sans");
    font.setPixelSize(186);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::PercentageSpacing, 104);
    painter.setFont(font);
    painter.setPen(navy);
    const QRectF band(lettering_band);
    painter.drawText(band.adjusted(0, -6, 0, -64), Qt::AlignCenter, "FERROLIN");
    draw_arrow(painter, band);
    painter.end();
    return image.save(file, "BMP");
}

// A rounded teal tile with a white handset-and-wave mark, drawn afresh at each size so
// small icons stay crisp.
bool icon(const QString& file, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QLinearGradient fill(0, 0, 0, s);
    fill.setColorAt(0, teal.lighter(112));
    fill.setColorAt(1, teal.darker(115));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(0, 0, s, s).adjusted(s * 0.03, s * 0.03, -s * 0.03, -s * 0.03), s * 0.22,
                            s * 0.22);
    QPainterPath letter;
    letter.moveTo(s * 0.30, s * 0.78);
    letter.lineTo(s * 0.30, s * 0.22);
    letter.lineTo(s * 0.70, s * 0.22);
    letter.moveTo(s * 0.30, s * 0.49);
    letter.lineTo(s * 0.60, s * 0.49);
    painter.setPen(QPen(Qt::white, std::max(1.5, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(letter);
    if (size >= 32) {
        painter.setPen(QPen(QColor(255, 255, 255, 170), s * 0.05, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(QRectF(s * 0.50, s * 0.52, s * 0.26, s * 0.26), -60 * 16, 120 * 16);
        painter.drawArc(QRectF(s * 0.44, s * 0.46, s * 0.40, s * 0.40), -60 * 16, 120 * 16);
    }
    painter.end();
    return image.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: artwork OUTPUT_FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool ok = wordmark(folder + "/wordmark.bmp");
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        ok = icon(folder + QString("/icons/ferrolin-%1.png").arg(size), size) && ok;
    return ok ? 0 : 1;
}
