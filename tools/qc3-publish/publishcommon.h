// Shared pieces of the qc3-publish commands: errors, files and keys.
#ifndef QC3PUBLISH_PUBLISHCOMMON_H
#define QC3PUBLISH_PUBLISHCOMMON_H

#include "signaturecheck.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>

namespace publish {

// A failure of the command: one line for the user, exit status 1.
struct Failure : std::runtime_error {
    explicit Failure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// A malformed command line: exit status 2, with the usage text.
struct UsageError : std::runtime_error {
    explicit UsageError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// Command-line reading shared by the commands: "--name VALUE" or "--name=VALUE".
class Arguments
{
public:
    explicit Arguments(const QStringList& arguments) : m_Arguments(arguments) {}

    bool atEnd() const { return m_Index >= m_Arguments.size(); }
    QString next() { return m_Arguments.at(m_Index++); }
    // When arg is option (or option=...), stores its value and returns true.
    bool option(const QString& arg, const QString& option, QString* value);

private:
    QStringList m_Arguments;
    int m_Index = 0;
};

// Parses a decimal int within [min, max]; name is used in the usage error.
int parseInt(const QString& text, const QString& name, qint64 min, qint64 max);

QByteArray readFile(const QString& path, const QString& what);
// Writes through a temporary file that is renamed into place.
void writeFileAtomically(const QString& path, const QByteArray& data, const QString& what);
// Writes a new file inside a directory that is being built; creates parents.
void writeNewFile(const QString& path, const QByteArray& data);

// A private RSA key read from a PEM file (PKCS#1 "RSA PRIVATE KEY" or
// unencrypted PKCS#8 "PRIVATE KEY").
class PrivateKey
{
public:
    explicit PrivateKey(const QString& pemPath);
    ~PrivateKey() { rsa_free(&m_Key); }
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;

    rsa_key* key() { return &m_Key; }

private:
    rsa_key m_Key;
};

QByteArray pemEncode(const std::string& der, const char* label);

// Starts the crypto library; a failure becomes a Failure.
void startCrypto();

} // namespace publish

#endif // QC3PUBLISH_PUBLISHCOMMON_H
