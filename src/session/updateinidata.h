#ifndef UPDATEINIDATA_H
#define UPDATEINIDATA_H

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// Reads and writes the session record (group "current") of update.ini in the
// program directory, and gives the configuration safe access to the other groups.
class UpdateIniData
{
public:
    UpdateIniData() = delete;

    // True when a usable session record exists; the non-null out-parameters
    // are written only then.
    static bool get(int *version = nullptr, QString *type = nullptr,
                    QString *dir = nullptr, QString *qc3dir = nullptr);
    static void modify(int version, const QString &dir, const QString &qc3dir,
                       const QString &type);
    // Hands the session to a new copy of the updater that runs from `dir`.
    static void modifyTempIni(const QString &dir);
    // update.ini in the directory of the program file.
    static QString iniFilePath();

    // The same operations on an explicitly named update.ini.
    static bool getFrom(const QString &iniPath, int *version, QString *type,
                        QString *dir, QString *qc3dir);
    static void modifyIn(const QString &iniPath, int version, const QString &dir,
                         const QString &qc3dir, const QString &type);
    static void modifyTempIniFrom(const QString &sourceIniPath, const QString &dir);
    // Ends the session recorded in iniPath: removes the record and leaves the
    // user's settings in the file; a file left without keys is deleted.
    static void removeRecordFrom(const QString &iniPath);

    // All keys of one group. Values that the settings store would decode as
    // serialized Qt types are left out: decoding them can exhaust memory.
    static QVariantMap readGroup(const QString &iniPath, const QString &group);
    // Sets keys of one group and leaves everything else in the file as it is.
    static void writeGroup(const QString &iniPath, const QString &group,
                           const QVariantMap &values);

    // `content` without the lines whose values are serialized Qt types.
    static QByteArray withoutTypedValues(const QByteArray &content);
};

#endif // UPDATEINIDATA_H
