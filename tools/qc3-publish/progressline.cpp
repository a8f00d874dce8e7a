/*
 * Draws one progress line in place, using a carriage return and the ANSI erase-to-end sequence,
 * and fits it to the terminal's column count. A stream that is not a terminal is replaced by null
 * at construction, which makes show and clear do nothing.
 */
#include "progressline.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace publish {

namespace {
constexpr int kDefaultWidth = 80;
const QString kEllipsis = QStringLiteral("...");
} // namespace

ProgressLine::ProgressLine(std::FILE* stream)
    : m_Stream(stream && isatty(fileno(stream)) ? stream : nullptr)
{
}

QString ProgressLine::text(int done, int total, const QString& current, int width)
{
    const QString head = QStringLiteral("%1/%2 files").arg(done).arg(total);
    // The head alone is shown, cut to width, when the name, the two-space gap and an ellipsis
    // cannot fit. Example: width 20, head "3/10 files" (10 columns): room is 8, so
    // "dir/longname.bin" becomes "...e.bin".
    if (current.isEmpty() || width <= head.size() + 2 + kEllipsis.size())
        return head.left(qMax(0, width));
    const int room = width - head.size() - 2;
    const QString name =
        current.size() <= room ? current : kEllipsis + current.right(room - kEllipsis.size());
    return head + QStringLiteral("  ") + name;
}

int ProgressLine::width() const
{
    winsize size{};
    // 80 columns is used when the stream reports no size.
    if (ioctl(fileno(m_Stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultWidth;
}

void ProgressLine::show(int done, int total, const QString& current)
{
    if (!m_Stream)
        return;
    // One column stays free: a line that fills the terminal wraps on some.
    const QByteArray line = text(done, total, current, width() - 1).toLocal8Bit();
    std::fprintf(m_Stream, "\r\033[K%s", line.constData());
    std::fflush(m_Stream);
    m_Shown = true;
}

void ProgressLine::clear()
{
    // m_Shown keeps the destructor from erasing a line that was never drawn.
    if (!m_Stream || !m_Shown)
        return;
    std::fputs("\r\033[K", m_Stream);
    std::fflush(m_Stream);
    m_Shown = false;
}

} // namespace publish
