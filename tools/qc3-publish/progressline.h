// One line of progress on a terminal, rewritten in place: files done of all
// and the file being worked on. Silent when the stream is not a terminal, so
// that logs and pipes get only the summary.
#ifndef QC3PUBLISH_PROGRESSLINE_H
#define QC3PUBLISH_PROGRESSLINE_H

#include <QString>

#include <cstdio>

namespace publish {

class ProgressLine
{
public:
    explicit ProgressLine(std::FILE* stream);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool active() const { return m_Stream != nullptr; }
    // Shows "done/total files  current" in place of the previous line.
    void show(int done, int total, const QString& current);
    // Removes the line, so that what follows starts on a clean line.
    void clear();

    // The text of the line, cut to width columns (the front of a long path
    // gives way first, as its end names the file).
    static QString text(int done, int total, const QString& current, int width);

private:
    int width() const;

    std::FILE* m_Stream;
    bool m_Shown = false;
};

} // namespace publish

#endif // QC3PUBLISH_PROGRESSLINE_H
