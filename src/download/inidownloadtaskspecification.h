#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "productini.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// First step of every run: fetches the product ini in its LZMA2 container and
// its two signatures (RSA ".sig" and Ed25519 ".ed25519"), unpacks it and
// verifies it; both signatures must hold. Files an earlier run of the same
// version left in the download directory are tried first, and a client run
// takes the ini kept in the installation when its signatures are the
// server's; a failed verification starts again with fresh downloads of all
// three.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // Failed verifications tolerated; the next one fails the task. Each one
    // downloads the files again, and a file server that serves a bad
    // signature a few times in a row will not serve a good one next.
    static constexpr int MaxVerifyFailures = 3;

    // The product ini's caps (see ProductIni), under the names callers know.
    static constexpr qint64 MaxContainerSize = ProductIni::MaxContainerSize;
    static constexpr qint64 MaxTextSize = ProductIni::MaxTextSize;
    static constexpr qint64 SignatureSize = ProductIni::SignatureSize;
    static constexpr qint64 Ed25519SignatureSize = ProductIni::Ed25519SignatureSize;

    // Neither the manager nor the configuration is owned.
    IniDownloadTaskSpecification(QNetworkAccessManager* accessManager,
                                 Configuration* configuration, QObject* parent, qreal weight);

    void execute() override;
    void reset() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    void makeSubtasksAndStart();
    // Downloads one of the ini's signatures (scheme names it in the log) to
    // the download directory, refusing more than maxSize bytes.
    void addSignatureDownload(const QString& name, qint64 maxSize, const QString& scheme);

    QNetworkAccessManager* p_AccessManager;
    Configuration* configuration;
    int verifyCount = 0;
};

#endif // INIDOWNLOADTASKSPECIFICATION_H
