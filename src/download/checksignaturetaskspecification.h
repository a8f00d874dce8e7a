#ifndef CHECKSIGNATURETASKSPECIFICATION_H
#define CHECKSIGNATURETASKSPECIFICATION_H

#include "asyncfunc.h"
#include "asynctaskspecification.h"

#include <QByteArray>
#include <QString>

// Verifies a file on a pool thread: against an expected SHA-512 digest, or,
// when none is given, against both of its signatures: the RSA one in its
// ".sig" companion and the Ed25519 one in its ".ed25519" companion.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    CheckSignatureTaskSpecification(const QString& filePath, const QString& expectedDigest,
                                    bool failOnMismatch, QObject* parent = nullptr,
                                    qreal weight = 1.0);

    QString filePath() const { return m_FilePath; }

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification* task);

protected:
    ASyncFunc* createFunc() override;

protected slots:
    void onRunResult(bool res) override;

private:
    const QString m_FilePath;
    const QString m_ExpectedDigest;
    const bool failOnMismatch;
};

// The check itself. run() may also be called directly, on any thread, when
// no task is involved; its messages then go nowhere.
class QFile;

class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT

public:
    CheckSigFunc(const QString& filePath, const QString& expectedDigest);

    bool run() override;

    // Lower-case hexadecimal SHA-512 of data: the form of every digest in a
    // product ini.
    static QString digestOf(const QByteArray& data);
    // Whether sig is a valid RSA signature of data under the key built into
    // this program (cryptoInit() must have run).
    static bool signatureValid(const QByteArray& data, const QByteArray& sig);

private:
    bool readFile(const QString& path, QByteArray* content);
    // The content of an open file, mapped rather than copied (a large
    // release's ini is tens of megabytes); valid while the file stays open.
    bool mapFile(QFile* file, QByteArray* content);
    bool checkDigest();
    bool checkSignature();

    const QString m_FilePath;
    const QString m_ExpectedDigest;
};

#endif // CHECKSIGNATURETASKSPECIFICATION_H
