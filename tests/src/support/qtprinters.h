// Readable GoogleTest output for Qt strings: the failure text shows the
// characters instead of their bytes. Found through argument-dependent lookup.
#ifndef QTPRINTERS_H
#define QTPRINTERS_H

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '{';
    for (int i = 0; i < list.size(); ++i)
        *out << (i ? ", \"" : "\"") << list.at(i).toStdString() << '"';
    *out << '}';
}

#endif // QTPRINTERS_H
