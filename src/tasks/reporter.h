#ifndef REPORTER_H
#define REPORTER_H

#include <QString>

#include <functional>

// Where texts for the details log go from code that is no task of its own
// (undoing a journal, recovering an installation, deleting a path): a
// callable handed in by whoever owns the texts, so that such code never
// reaches back into the object that called it. An empty reporter drops them.
using Reporter = std::function<void(const QString& text)>;

inline void report(const Reporter& reporter, const QString& text)
{
    if (reporter)
        reporter(text);
}

#endif // REPORTER_H
